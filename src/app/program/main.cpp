#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/AccountCommands.hpp"
#include "app/Application.hpp"
#include "app/CommandLine.hpp"
#include "app/Headless.hpp"
#if BEXIL_WITH_DESKTOP
#include "app/desktop/DesktopApp.hpp"
#endif
#include "platform/DescriptorLimit.hpp"
#include "platform/MainBundle.hpp"
#include "platform/services/PlatformServices.hpp"
#include "platform/ThisProcess.hpp"
#include "shared/protocol/BexilConfig.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: the D-Bus and font libraries under the windows keep
// one-time allocations to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1\nleak:libfontconfig\n"; }
#endif

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// A DISPLAY that names a display nobody can open is the user's mistake or a
// stale variable: the run goes on without windows, and says so once.
void sayRunningWithoutWindows(const char* why) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return;
    std::cout << "The display " << display << " " << why << ": running without windows (as --headless)" << std::endl;
}

// `bexil` alone: the windows where a display is open, else the daemon
// without them, both over the same daemon on the same LAN port and address.
int runApplication(bexil::Application& app, int argc, char** argv, const bexil::HeadlessOptions& options) {
#if BEXIL_WITH_DESKTOP
    if (bexil::desktop::hasDisplay()) {
        // The windows' web sign-ins come back through the handler; it is
        // written beside the start, not before it.
        boost::asio::post(app.runtime().blockingExecutor(), [] { bexil::registerUrlHandler(); });
        bexil::desktop::DesktopOptions windowed;
        windowed.lanPort = options.lanPort;
        windowed.lanAddress = options.lanAddress;
        int status = bexil::desktop::runDesktop(app, argc, argv, std::move(windowed));
        app.shutDown();
        return status;
    }
    sayRunningWithoutWindows("cannot be opened");
#else
    (void)argc;
    (void)argv;
#endif
    return bexil::runHeadless(app, options);
}

#if !BEXIL_WITH_DESKTOP
// Where a display is open the windowed program beside this one takes the
// process over, before anything is opened that it would inherit. Returns
// when there is no display or no such program: the daemon then runs
// without windows.
void startWindowedProgram(char** argv) {
    if (!bexil::displayAvailable()) {
        sayRunningWithoutWindows("cannot be opened");
        return;
    }
    auto folder = bexil::MainBundle::bundlePath();
    if (!folder) return;
    auto windowed = *folder / bexil::kWindowedProgramName;
    bexil::replaceThisProcess(windowed, argv);
    sayRunningWithoutWindows(("is open, but " + windowed.string() + " cannot be started").c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace bexil;
    // Before any thread or socket exists, so every part runs under the raised limit.
    raiseDescriptorLimit();
    // Whatever the mode, the process comes to hold tokens or keys.
    keepMemoryPrivate();
    BexilConfig::setInfoSource([] { return MainBundle::infoDictionary(); });
    auto command = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (std::holds_alternative<ShowVersion>(command)) {
        std::printf("bexil %s\n", BEXIL_VERSION);
        return 0;
    }
    if (std::holds_alternative<ShowUsage>(command)) {
        std::cout << usageText();
        return 0;
    }
    if (auto* error = std::get_if<UsageError>(&command)) {
        std::cerr << "bexil: " << error->message << "\n" << usageText();
        return 2;
    }
#if !BEXIL_WITH_DESKTOP
    if (std::holds_alternative<RunApplication>(command)) startWindowedProgram(argv);
#endif
    auto folders = ApplicationFolders::fromEnvironment();
    if (!folders) {
        std::cerr << "bexil: HOME must be an absolute path\n";
        return 1;
    }
    Application app(*folders);
    return std::visit(Overloaded{
                          [&](const SignIn& c) { return runSignIn(app, c.email); },
                          [&](const SignUp& c) {
                              registerUrlHandler();
                              return runSignUp(app, c.email);
                          },
                          [&](const SignOut&) { return runSignOut(app); },
                          [&](const RunHeadless& c) { return runHeadless(app, c.options); },
                          [&](const RunApplication& c) { return runApplication(app, argc, argv, c.options); },
                          [&](const OpenUrl& c) { return runOpenUrl(app, c.url); },
                          [](const auto&) { return 2; },
                      },
                      command);
}
