// The windowed program as a user starts it, on a private Xvfb display:
// from the launch of `bexil` (signed out, no tray host) to its first window
// viewable and painted in the palette's background, and what the program
// holds resident once the onboarding window is up and it sits idle.
// Targets: first window painted <= 400 ms, idle resident <= 60 MB.
//
//   WindowedStartBench [benchmark flags]   build the release preset first
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/linux/XcbConnection.hpp"
#include "support/RunningProgram.hpp"
#include "support/TempFolder.hpp"
#include "support/TestBundle.hpp"
#include "support/XvfbDisplay.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bexil::XcbConnection;
using bexil::XcbReply;
using bexil::testing::RunningProgram;

// Palette background, as the X server stores a 24-bit pixel.
constexpr std::uint32_t kBackground = 0x131316;

// A viewable top-level window with that title whose centre pixel is painted.
bool painted(XcbConnection& x, const std::string& title) {
    // Only direct children of the root are examined, so a window that a window manager had
    // reparented would not be found. Each call is a single look, and both benchmarks repeat it
    // until it succeeds or their time is up.
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
    if (!tree) return false;
    auto* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        auto window = children[i];
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), window), nullptr));
        // A window can vanish between two requests, which leaves a null reply; it is skipped
        // rather than treated as an error. The viewable check also matters for the image request
        // below, which the X server refuses for an unmapped window.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto name = x.property(window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"));
        if (!name || std::string(name->begin(), name->end()) != title) continue;
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr));
        if (!geometry) continue;
        // Reads one pixel, centred horizontally but four rows above the bottom edge: in an 800 by
        // 600 window that is (400, 596).
        XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            x.get(),
            xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(geometry->width / 2),
                          static_cast<std::int16_t>(geometry->height - 4), 1, 1, ~0u),
            nullptr));
        if (!image || xcb_get_image_data_length(image.get()) < 4) continue;
        auto* p = xcb_get_image_data(image.get());
        // The bytes arrive as blue, green, red and one unused: 16 13 13 in hex becomes 0x131316,
        // the palette background. Another colour means the window is mapped but not yet painted
        // there, and the search moves on.
        std::uint32_t rgb = (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
        if (rgb == kBackground) return true;
    }
    return false;
}

// A throwaway application folder holding links to the built program and a property list whose
// addresses all stay on loopback. It must outlive the programs started from it, since its
// destruction removes their homes too.
struct Bundle {
    bexil::testing::TempFolder root{"bexil-windowed-bench"};

    Bundle() {
        fs::create_directories(root.path() / "Bexil.app");
        bexil::testing::linkBundlePrograms(BEXIL_PROGRAM, root.path() / "Bexil.app");
        // Nothing answers on port 1: the signed-out program's only request,
        // the update check, stays on loopback.
        std::ofstream(root.path() / "Bexil.app" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            << "\t<key>CFBundleIdentifier</key>\n\t<string>com.bexil.macos</string>\n"
            << "\t<key>BEXIL_SUPABASE_URL</key>\n\t<string>http://127.0.0.1:1</string>\n"
            << "\t<key>BEXIL_SUPABASE_ANON_KEY</key>\n\t<string>bench-anon-key</string>\n"
            << "\t<key>BEXIL_RELAY_URL</key>\n\t<string>ws://127.0.0.1:1/ws</string>\n"
            << "\t<key>BEXIL_WEBSITE_URL</key>\n\t<string>http://127.0.0.1:1</string>\n"
            << "</dict>\n</plist>\n";
    }
    fs::path program() const { return root.path() / "Bexil.app" / "bexil"; }

    // A home of its own for each run, so every start is a first one.
    bexil::EnvironmentMap environment(const std::string& display, int run) const {
        auto home = root.path() / ("home-" + std::to_string(run));
        // The runtime folder is then narrowed to its owner, as the XDG base directory
        // specification requires of XDG_RUNTIME_DIR.
        for (auto name : {"data", "config", "runtime"}) fs::create_directories(home / name);
        ::chmod((home / "runtime").c_str(), 0700);
        // The inherited variables come first so that the assignments below replace the user's own
        // folders and display.
        auto variables = RunningProgram::inheritedVariables();
        variables["HOME"] = home.string();
        variables["XDG_DATA_HOME"] = (home / "data").string();
        variables["XDG_CONFIG_HOME"] = (home / "config").string();
        variables["XDG_RUNTIME_DIR"] = (home / "runtime").string();
        variables["DISPLAY"] = display;
        return variables;
    }
};

long residentKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    // Reads word by word, so "VmRSS: 51200 kB" gives 51200. A process that has gone, or has no
    // such line, gives 0.
    while (status >> key)
        if (key == "VmRSS:" && status >> value) return value;
    return 0;
}

void BM_ColdStartToFirstWindowPainted(benchmark::State& state) {
    std::string whyNot;
    auto display = bexil::testing::XvfbDisplay::start(whyNot);
    if (!display) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    Bundle bundle;
    // The display and this connection are opened once, before the loop, so neither counts towards
    // a start.
    XcbConnection x(display->name());
    int run = 0;
    for (auto _ : state) {
        // The clock starts before the launch, so creating the process is part of the figure, as is
        // making the run's home folders.
        auto started = std::chrono::steady_clock::now();
        RunningProgram bexil(bundle.program().string(), {}, bundle.environment(display->name(), run++));
        bool shown = false;
        // The window is tested before the deadline, so the loop ends as soon as one is painted.
        // The 1 ms pause bounds how much the polling adds to a result of some hundreds of
        // milliseconds.
        while (!(shown = painted(x, "Bexil")) && std::chrono::steady_clock::now() - started < 10s)
            std::this_thread::sleep_for(1ms);
        auto elapsed = std::chrono::steady_clock::now() - started;
        if (!shown) {
            state.SkipWithError(("no window painted: " + bexil.errorText()).c_str());
            return;
        }
        // Reports only the time up to the painted window; with manual timing, the shutdown below
        // is left out.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        bexil.signal(bexil::ProcessSignal::terminate);
        // Waits for the exit so that the next run does not find this run's window under the same
        // title.
        bexil.waitForExit(10s);
    }
}
BENCHMARK(BM_ColdStartToFirstWindowPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IdleResidentMemory(benchmark::State& state) {
    std::string whyNot;
    auto display = bexil::testing::XvfbDisplay::start(whyNot);
    if (!display) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    Bundle bundle;
    XcbConnection x(display->name());
    long kb = 0;
    for (auto _ : state) {
        // The home number is fixed at 0, which is a first start only because the benchmark is
        // registered for a single iteration.
        RunningProgram bexil(bundle.program().string(), {}, bundle.environment(display->name(), 0));
        auto started = std::chrono::steady_clock::now();
        while (!painted(x, "Bexil Setup") && std::chrono::steady_clock::now() - started < 10s)
            std::this_thread::sleep_for(10ms);
        // Lets start-up work settle, so the reading shows the idle program and not its peak while
        // opening.
        std::this_thread::sleep_for(3s);
        kb = residentKb(bexil.pid());
        bexil.signal(bexil::ProcessSignal::terminate);
        bexil.waitForExit(10s);
    }
    // The kernel reports units of 1024 bytes, so 61440 becomes 60. This counter is the result; the
    // iteration's time mostly reflects the fixed wait.
    state.counters["idle_rss_MB"] = static_cast<double>(kb) / 1024;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
