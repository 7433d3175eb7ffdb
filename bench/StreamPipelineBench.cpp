// The screen stream end to end on the X display in $DISPLAY: capture of the
// root window, x264 at the LAN preset's rate, the frame sink and a real
// socket. Reports frames per second, the bit rate, the CPU it takes and the
// time from a captured picture to its frame on the socket.
// `StreamPipelineBench --paint` animates the screen instead (for
// bench/stream_vs_ffmpeg.sh, which runs both beside ffmpeg).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/stream/FrameSink.hpp"
#include "daemon/stream/H264Encoder.hpp"
#include "daemon/stream/StreamSession.hpp"
#include "platform/linux/X264Compressor.hpp"
#include "platform/linux/XcbScreenServer.hpp"

namespace {

using namespace std::chrono;
using bexil::Bytes;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A full-screen window whose bands move every frame, so the encoder always
// has motion to code, and a strip of noise that moves down the screen, so
// neither encoder can code the picture below the target's bits.
int paint() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_window_t window = xcb_generate_id(connection);
    std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection, window);
    xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, window, 0, nullptr);
    int width = screen->width_in_pixels, height = screen->height_in_pixels;

    // A few strips of noise, put in slices that stay under the request size.
    constexpr int kStripRows = 216, kSliceRows = 24, kStrips = 4;
    std::vector<std::vector<std::uint32_t>> strips(kStrips,
                                                   std::vector<std::uint32_t>(std::size_t(width) * kStripRows));
    std::uint32_t seed = 2463534242u;
    for (auto& strip : strips)
        for (auto& pixel : strip) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            pixel = seed & 0x00ffffffu;
        }

    for (std::uint32_t tick = 0;; ++tick) {
        for (int band = 0; band < 16; ++band) {
            std::uint32_t colour = ((tick * 7 + band * 40) & 0xff) << 16 | ((band * 16) & 0xff) << 8 | (tick & 0xff);
            xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &colour);
            int x = int((tick * 9 + std::uint32_t(band) * std::uint32_t(width) / 16) % std::uint32_t(width));
            xcb_rectangle_t rect{std::int16_t(x), std::int16_t(band * height / 16), std::uint16_t(width / 5),
                                 std::uint16_t(height / 16)};
            xcb_poly_fill_rectangle(connection, window, gc, 1, &rect);
        }
        const auto& strip = strips[tick % kStrips];
        int top = int((tick * 8) % std::uint32_t(std::max(1, height - kStripRows)));
        for (int row = 0; row < kStripRows; row += kSliceRows) {
            xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, std::uint16_t(width),
                          std::uint16_t(kSliceRows), 0, std::int16_t(top + row), 0, screen->root_depth,
                          std::uint32_t(width) * kSliceRows * 4,
                          reinterpret_cast<const std::uint8_t*>(strip.data() + std::size_t(row) * width));
        }
        xcb_flush(connection);
        if (xcb_connection_has_error(connection)) return 0;
        std::this_thread::sleep_for(milliseconds(16));
    }
}

// The sink's reports reach the encoder only for the keyframes a receiver
// asks for: the rate stays where it was set, as ffmpeg's does beside it.
// STREAM_BENCH_ADAPTIVE=1 lets the encoder adapt as in the daemon.
class FixedRate final : public bexil::stream::BitrateFeedback {
public:
    explicit FixedRate(std::shared_ptr<bexil::stream::H264Encoder> encoder) : encoder_(std::move(encoder)) {}
    void reportSuccess() override {}
    void reportDrop() override {}
    void requestKeyFrame() override { encoder_->requestKeyFrame(); }

private:
    std::shared_ptr<bexil::stream::H264Encoder> encoder_;
};

void BM_StreamPipeline1080p30(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("needs an X display in $DISPLAY (bench/stream_vs_ffmpeg.sh starts one)");
        return;
    }
    const auto preset = bexil::stream::kLanPreset;
    const double seconds = std::getenv("STREAM_BENCH_SECONDS") ? std::atof(std::getenv("STREAM_BENCH_SECONDS")) : 10;

    for (auto _ : state) {
        auto server = std::make_shared<bexil::XcbScreenServer>();
        auto content = server->shareableContent();
        if (content.displays.empty()) {
            state.SkipWithError("no display");
            return;
        }
        const auto& screen = content.displays.front();

        // The socket a LAN client would read from, drained on its own thread.
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        std::atomic<bool> draining = true;
        std::thread drain([&] {
            std::vector<char> buffer(1 << 16);
            while (draining && read(sockets[1], buffer.data(), buffer.size()) > 0) {}
        });

        boost::asio::io_context main;
        auto work = boost::asio::make_work_guard(main);
        std::thread mainThread([&] { main.run(); });

        auto encoder = std::make_shared<bexil::stream::H264Encoder>(std::make_shared<bexil::X264Compressor>(),
                                                                    std::make_shared<bexil::SystemClock>());
        encoder->setup(int(screen.width * preset.scale), int(screen.height * preset.scale), preset.fps, preset.bitrate,
                       false);

        std::mutex stampsMutex;
        std::deque<steady_clock::time_point> stamps;
        std::vector<double> latencies;
        // Capture time and size of each frame on the socket.
        std::vector<std::pair<steady_clock::time_point, std::size_t>> delivered;
        std::atomic<bool> firstFrame = false;
        bexil::stream::FrameRoute route;
        route.lanBroadcast = [&](Bytes message, std::function<void(bool)> done) {
            std::size_t written = 0;
            while (written < message.size()) {
                auto n = write(sockets[0], message.data() + written, message.size() - written);
                if (n <= 0) break;
                written += std::size_t(n);
            }
            done(written == message.size());
            std::lock_guard lock(stampsMutex);
            if (stamps.empty()) return;
            latencies.push_back(duration<double, std::milli>(steady_clock::now() - stamps.front()).count());
            delivered.emplace_back(stamps.front(), message.size());
            stamps.pop_front();
            firstFrame = true;
        };
        const char* adaptive = std::getenv("STREAM_BENCH_ADAPTIVE");
        std::shared_ptr<bexil::stream::BitrateFeedback> feedback = encoder;
        if (!adaptive || std::strcmp(adaptive, "1") != 0) feedback = std::make_shared<FixedRate>(encoder);
        auto sink = std::make_shared<bexil::stream::FrameSink>(main.get_executor(), route, feedback);
        thread_local steady_clock::time_point captured;
        encoder->setOnEncodedFrame([&](Bytes body) {
            auto before = sink->inFlightDrops();
            {
                std::lock_guard lock(stampsMutex);
                stamps.push_back(captured);
            }
            sink->sendEncodedFrame(std::move(body));
            // A dropped frame never reaches the socket: forget its stamp.
            if (sink->inFlightDrops() != before) {
                std::lock_guard lock(stampsMutex);
                stamps.pop_back();
            }
        });

        bexil::CaptureConfiguration configuration;
        configuration.displayId = screen.displayId;
        configuration.width = int(screen.width * preset.scale);
        configuration.height = int(screen.height * preset.scale);
        configuration.framesPerSecond = preset.fps;
        auto stream = server->makeStream(configuration);

        double cpuStart = cpuSeconds();
        auto wallStart = steady_clock::now();
        stream->start([&](bexil::PixelBufferRef frame) {
            // From the grab itself, so time waiting for the encoder counts.
            captured = frame->capturedAt;
            encoder->encode(*frame);
        });
        // The run's seconds start with the first frame on the socket, as
        // ffmpeg's output time starts with its first frame; the margin lets
        // the last frames of the run reach the socket.
        for (int i = 0; i < 500 && !firstFrame; ++i) std::this_thread::sleep_for(milliseconds(10));
        std::this_thread::sleep_for(duration<double>(seconds) + milliseconds(200));
        stream->stop();
        double wall = duration<double>(steady_clock::now() - wallStart).count();
        double cpu = cpuSeconds() - cpuStart;

        work.reset();
        mainThread.join();
        draining = false;
        shutdown(sockets[0], SHUT_RDWR);
        close(sockets[0]);
        drain.join();
        close(sockets[1]);

        std::sort(latencies.begin(), latencies.end());
        double p50 = latencies.empty() ? 0 : latencies[latencies.size() / 2];
        // Frames grabbed within the run's seconds that reached the socket.
        std::size_t inRun = 0, bytesInRun = 0;
        for (const auto& [time, size] : delivered) {
            if (duration<double>(time - delivered.front().first).count() >= seconds) break;
            ++inRun;
            bytesInRun += size;
        }
        state.counters["fps"] = double(inRun) / seconds;
        state.counters["final_mbit_per_s"] = double(encoder->currentBitrate()) / 1e6;
        state.counters["cpu_cores"] = cpu / wall;
        state.counters["p50_ms"] = p50;
        state.counters["start_ms"] =
            delivered.empty() ? 0 : duration<double, std::milli>(delivered.front().first - wallStart).count();
        state.counters["mbit_per_s"] = double(bytesInRun) * 8 / seconds / 1e6;
        state.counters["target_mbit_per_s"] = double(preset.bitrate) / 1e6;
        state.counters["drops"] = double(sink->inFlightDrops());
        state.SetIterationTime(wall);
    }
}
BENCHMARK(BM_StreamPipeline1080p30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--paint") == 0) return paint();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
