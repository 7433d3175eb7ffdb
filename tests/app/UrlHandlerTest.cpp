// The sign-in link on its way back from the browser: xdg-open finds the
// handler the program wrote, runs the program with the link, and the link
// reaches the instance that waits for it, whichever desktop xdg-open
// believes it runs on.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/UrlHandoff.hpp"
#include "platform/UrlSchemeRegistration.hpp"
#include "support/Eventually.hpp"
#include "support/HeadlessDaemon.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UrlHandlerTest, XdgOpenHandsTheSignInLinkToTheRunningProgramUnderAnyDesktop) {
    const fs::path xdgOpen = "/usr/bin/xdg-open";
    if (!fs::exists(xdgOpen)) GTEST_SKIP() << "xdg-utils is not installed";
    testing::HeadlessDaemon fixture({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}});
    installUrlSchemeHandler(fixture.root() / "data" / "applications", fixture.root() / "bundle" / "bexil",
                            kCallbackUrlScheme, fixture.root() / "config" / "mimeapps.list");

    boost::asio::io_context io;
    std::vector<std::string> received;
    UrlHandoffServer waiting(io.get_executor(), fixture.root() / "runtime" / "Bexil" / "url-handoff.sock",
                             [&](std::string url) { received.push_back(std::move(url)); });
    ASSERT_TRUE(waiting.start());

    // None: xdg-open's generic mode, as under i3 or openbox; GNOME: through gio.
    const std::vector<std::optional<std::string>> desktops = {std::nullopt, "i3", "X-Generic", "GNOME"};
    for (std::size_t i = 0; i < desktops.size(); ++i) {
        SCOPED_TRACE(desktops[i].value_or("no desktop"));
        auto environment = fixture.environment();
        // xdg-open hands schemes to their handlers only where a display is named.
        environment["DISPLAY"] = ":0";
        // Were the handler not found, no browser would be started in its place.
        environment["BROWSER"] = "false";
        if (desktops[i]) environment["XDG_CURRENT_DESKTOP"] = *desktops[i];
        auto url = std::string(kCallbackUrlScheme) + "://login-callback?code=c" + std::to_string(i);
        testing::RunningProgram opener(xdgOpen.string(), {url}, environment);
        std::optional<ExitStatus> exit;
        ASSERT_TRUE(testing::eventually(
            [&] {
                io.run_for(20ms);
                if (!exit) exit = opener.waitForExit(0ms);
                return exit && received.size() == i + 1;
            },
            testing::scaled(20s), 0ms))
            << opener.errorText();
        EXPECT_EQ(exit->code, 0) << opener.errorText();
        EXPECT_EQ(received.back(), url);
    }
    waiting.stop();
}

}  // namespace
}  // namespace bexil
