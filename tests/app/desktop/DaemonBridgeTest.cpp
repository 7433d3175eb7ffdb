// The daemon as the windows see it: what the real daemon publishes reaches
// the UI thread's copy.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "app/desktop/DaemonBridge.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "platform/BeastHttpClient.hpp"
#include "platform/services/PlatformServices.hpp"
#include "support/DaemonHarness.hpp"
#include "support/MemoryKeychain.hpp"
#include "support/TempFolder.hpp"

namespace bexil::desktop {
namespace {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;

// Each stage pumps the daemon first and runs the queued UI work second, because the bridge's
// updates arrive as posted work.
TEST(DaemonBridgeTest, TheWindowsLearnWhyTheLanIsOffWhileAnotherProgramHoldsItsPort) {
    testing::TempFolder folder{"bexil-bridge"};
    // This test's process holds the port: another program to the daemon.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, so the test depends on no fixed number. The
    // acceptor stays open through the daemon's whole start.
    tcp::acceptor holder(io, tcp::endpoint(tcp::v4(), 0));
    const auto port = holder.local_endpoint().port();

    testing::DaemonHarness h([&](DaemonServices& services) {
        services.certificates = std::make_shared<TLSCertificateManager>(folder.path() / "tls", "test-mac");
        services.lanPort = port;
        services.portReclaimer = makePortReclaimer();
    });
    MemoryKeychain keychain;
    BeastHttpClient http(h.runtime.actorContext().get_executor());
    BackendClient::Config config;
    config.projectUrl = boost::urls::url("http://127.0.0.1:9");
    config.anonKey = "anon";
    BackendClient backend(config, keychain, http, h.clock, h.runtime.mainExecutor());
    // The UI thread is this one: its posts run when the test says.
    std::vector<std::function<void()>> uiQueue;
    DaemonBridge bridge(h.daemon, backend, http,
                        [&](std::function<void()> work) { uiQueue.push_back(std::move(work)); });
    // The queue is moved out before it runs, so work that posts again appends to uiQueue and not
    // to the vector being iterated; it then waits for the next runUi(). The clear() gives the
    // moved-from vector a known empty state.
    auto runUi = [&] {
        auto queued = std::move(uiQueue);
        uiQueue.clear();
        for (auto& work : queued) work();
    };

    h.pump();
    runUi();
    EXPECT_EQ(bridge.lanNotice(), std::nullopt);

    h.run(h.daemon->start());
    h.pump();
    runUi();
    // The expected holder is this test program itself, so its name is read from the Linux /proc
    // link and its pid from getpid().
    auto self = fs::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(bridge.lanNotice(), "LAN: off \u2014 port " + std::to_string(port) + " is in use by " + self + " (pid " +
                                      std::to_string(::getpid()) + ")");
    EXPECT_TRUE(holder.is_open());

    // The stop and its posts are run through while the bridge and the queue still exist.
    h.daemon->stop();
    h.pump();
    runUi();
}

}  // namespace
}  // namespace bexil::desktop
