// The end of a stop as the program waits for it: the row offline, the relay
// link gone and the LAN server closed before the daemon says it is done.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/core/LifecycleFixture.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "support/TempFolder.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using testing::LifecycleTest;

// Whether anything still accepts connections on the loopback port.
bool accepts(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

class DaemonStopFinishedTest : public LifecycleTest {
protected:
    // The daemons here run a LAN server.
    void SetUp() override {
        LifecycleTest::SetUp();
        certificates = std::make_shared<TLSCertificateManager>(dir / "tls", "test-mac");
    }

    // What the outside world shows at the moment the daemon reports the
    // stop finished.
    struct Seen {
        bool called = false;
        bool starting = true;
        std::string status;
        bool relayDown = false;
        bool lanAccepts = true;
    };

    std::function<void()> recordInto(Seen& seen, std::uint16_t lanPort) {
        return [this, &seen, lanPort] {
            seen.called = true;
            seen.starting = daemon().isStarting();
            if (auto id = daemon().state().machineId()) seen.status = str(rowWithId(*id).at("status"));
            // The relay itself hears of the close on its own time.
            seen.relayDown = !relayClient->isConnected();
            seen.lanAccepts = lanPort != 0 && accepts(lanPort);
        };
    }

    testing::TempFolder dir{"bexil-stop-finished"};
};

TEST_F(DaemonStopFinishedTest, ComesOnceTheRowIsOfflineTheRelayLinkGoneAndTheLanServerClosed) {
    auto& h = makeDaemon(Relay::real);
    h.run(daemon().start());
    h.runUntil([&] { return logged("Relay connected") && !relay->onlineMachines().empty(); });
    auto port = daemon().connections().wsServer()->port();
    ASSERT_TRUE(accepts(port));

    Seen seen;
    daemon().stop();
    daemon().whenStopFinished(recordInto(seen, port));
    EXPECT_FALSE(seen.called) << "the network half runs in a task of its own";
    h.runUntil([&] { return seen.called; });
    EXPECT_EQ(seen.status, "offline");
    EXPECT_TRUE(seen.relayDown);
    EXPECT_FALSE(seen.lanAccepts);

    // Nothing left to wait for: the next caller hears at once.
    bool again = false;
    daemon().whenStopFinished([&] { again = true; });
    EXPECT_TRUE(again);
}

TEST_F(DaemonStopFinishedTest, WaitsForAStartTheStopCutShortToUndoItself) {
    auto& h = makeDaemon(Relay::real);
    // The machine query waits, so the start is still registering when the
    // stop comes, and writes its row after the stop's own task has ended.
    backend.injectFault({"/rest/v1/machines", 0, 300ms, false, 1, false});
    bool startDone = false;
    boost::asio::co_spawn(h.runtime.mainExecutor(), daemon().start(), [&](std::exception_ptr) { startDone = true; });
    h.runUntil([&] { return logged("registerMachine: authenticated"); });
    ASSERT_TRUE(daemon().connections().wsServer());
    auto port = daemon().connections().wsServer()->port();
    ASSERT_TRUE(accepts(port));

    Seen seen;
    daemon().stop();
    daemon().whenStopFinished(recordInto(seen, port));
    h.runUntil([&] { return seen.called; });
    EXPECT_FALSE(seen.starting);
    ASSERT_TRUE(daemon().state().machineId()) << "the start registered before it gave way";
    EXPECT_EQ(seen.status, "offline");
    EXPECT_TRUE(seen.relayDown);
    EXPECT_FALSE(seen.lanAccepts);
    h.runUntil([&] { return startDone; });
}

}  // namespace
}  // namespace bexil
