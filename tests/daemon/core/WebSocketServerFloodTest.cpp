// The LAN server in a child process with few descriptors, under a crowd of
// peers that finish TLS and the upgrade and then say nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "daemon/core/CoreTestUtil.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "platform/DescriptorLimit.hpp"
#include "support/Eventually.hpp"
#include "support/LoopbackFlood.hpp"
#include "support/TlsWsClient.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr rlim_t kChildDescriptors = 1024;
constexpr std::size_t kFloodSize = 1200;

// Real time for short waits (the accept loop's pause, Beast's own timers),
// none for long ones: the crowd outlives the auth deadline, as it would if
// it came faster than deadlines end it.
class ShortTimersOnlyClock final : public Clock {
public:
    TimePoint now() const override { return real_.now(); }
    Timestamp wallNow() const override { return real_.wallNow(); }
    std::unique_ptr<ScheduledTimer> schedule(asio::any_io_executor executor, Duration delay,
                                             std::function<void()> fn) override {
        if (delay < 1s) return real_.schedule(std::move(executor), delay, std::move(fn));
        struct Never final : ScheduledTimer {
            void cancel() override {}
        };
        return std::make_unique<Never>();
    }

private:
    SystemClock real_;
};

struct ChildServer {
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// Forks a child that lowers its descriptor limit, serves on an ephemeral
// port with one thread, and reports the port through a pipe. The test
// process has no other threads at this point.
ChildServer startChild(const std::filesystem::path& tlsFolder, WebSocketServer::Limits limits, bool realDeadlines) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {};
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(pipeEnds[0]);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min(kChildDescriptors, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        asio::io_context io;
        SystemClock systemClock;
        ShortTimersOnlyClock shortClock;
        Clock& clock = realDeadlines ? static_cast<Clock&>(systemClock) : shortClock;
        // The sanitizers check a type they meet for the first time through a
        // pipe, which fails once descriptors are out: this clock's timers must
        // not be met for the first time by the crowd.
        clock.schedule(io.get_executor(), 1h, [] {}).reset();
        auto certificates = std::make_shared<TLSCertificateManager>(tlsFolder, "flood-host");
        auto server = WebSocketServer::create(
            io.get_executor(), clock, certificates, nullptr, 0, true,
            [](std::string token) -> asio::awaitable<bool> { co_return token == "good"; }, limits);
        asio::co_spawn(io, server->start(), [&](std::exception_ptr failure) {
            if (failure) ::_exit(3);
            std::uint16_t port = server->port();
            if (::write(pipeEnds[1], &port, sizeof port) != sizeof port) ::_exit(4);
            ::close(pipeEnds[1]);
        });
        io.run();
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    ChildServer child{pid, 0};
    pollfd ready{pipeEnds[0], POLLIN, 0};
    if (::poll(&ready, 1, 20000) == 1 && ::read(pipeEnds[0], &child.port, sizeof child.port) != sizeof child.port)
        child.port = 0;
    ::close(pipeEnds[0]);
    return child;
}

// The server's deadlines close one silent peer before the TLS handshake
// and one after the upgrade. The sanitizers check a type they meet for the
// first time through a pipe, which fails once descriptors are out: what
// the deadlines' closes meet must not be met for the first time by the
// crowd.
void closeOneOfEachByDeadline(std::uint16_t port) {
    int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    testing::LoopbackFlood upgraded;
    EXPECT_EQ(upgraded.open(port, 1, 1, 1000, 1, bexil::testing::scaled(20s)).upgraded, 1u);
    EXPECT_EQ(upgraded.closedByServer(bexil::testing::scaled(20s)), 1u);
    pollfd closed{raw, POLLIN, 0};
    const auto wait = static_cast<int>(bexil::testing::scaled(20s).count());
    char byte = 0;
    EXPECT_TRUE(::poll(&closed, 1, wait) == 1 && ::read(raw, &byte, 1) <= 0) << "the silent socket stays open";
    ::close(raw);
}

// The phone's whole way in: TLS, upgrade, "auth", then a "ping" answered.
bool phoneGetsItsPong(std::uint16_t port) {
    testing::TlsWsClient phone;
    testing::TlsWsClient::Options options;
    options.timeout = bexil::testing::scaled(20s);
    try {
        phone.connect("127.0.0.1", port, options);
    } catch (const std::exception&) {
        return false;
    }
    auto answer = phone.authenticate("good");
    if (!answer || answer->action() != WSAction::authSuccess) return false;
    WSPacket ping(WSAction::ping);
    phone.sendPacket(ping);
    auto pong = phone.readPacket(10s);
    return pong && pong->action() == WSAction::pong && pong->id() == ping.id();
}

TEST(WebSocketServerFloodTest, UnderADescriptorLimitASilentCrowdLeavesRoomForAPhone) {
    raiseDescriptorLimit();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kFloodSize + 200) GTEST_SKIP() << "the test process needs descriptors for the crowd";
    if (limit.rlim_max < kChildDescriptors) GTEST_SKIP() << "hard descriptor limit below the child's";

    testing::ScopedTempDir tls;
    TLSCertificateManager(tls.path(), "flood-host").ensureCertificate();

    WebSocketServer::Limits uncapped;
    uncapped.maxPending = uncapped.maxPendingPerHost = 1'000'000;
    struct Case {
        const char* name;
        WebSocketServer::Limits limits;
        bool realDeadlines;  // auth deadlines and goodbyes run while the crowd arrives
    };
    const std::vector<Case> cases = {
        {"the caps keep descriptors free", {}, false},
        {"descriptors run out", uncapped, false},
        {"deadlines close the crowd while it arrives", uncapped, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = startChild(tls.path(), c.limits, c.realDeadlines);
        ASSERT_GT(child.pid, 0);
        ASSERT_NE(child.port, 0);
        if (c.realDeadlines) closeOneOfEachByDeadline(child.port);
        {
            testing::LoopbackFlood crowd;
            auto result = crowd.open(child.port, kFloodSize, 4, 0, 64, bexil::testing::scaled(90s));
            // With deadlines at work some of the crowd may be closed before its upgrade.
            if (!c.realDeadlines) {
                EXPECT_EQ(result.upgraded, kFloodSize);
            }
            EXPECT_TRUE(phoneGetsItsPong(child.port));
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "the server ended";
        ::kill(child.pid, SIGTERM);
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    }
}

// A phone whose token check outlasts a crowd of silent newcomers, many
// more than the pending caps hold, from a few dozen loopback addresses:
// the check is held until the whole crowd is in, as a slow backend holds it
// while a fast crowd arrives.
TEST(WebSocketServerFloodTest, APhoneWaitingOnItsTokenCheckIsNeverClosedForASilentCrowd) {
    raiseDescriptorLimit();
    constexpr std::size_t kCrowd = 400;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2 * kCrowd + 200) GTEST_SKIP() << "the test process needs descriptors for the crowd";
    testing::ScopedTempDir tls;
    auto certificates = std::make_shared<TLSCertificateManager>(tls.path(), "flood-host");

    asio::io_context io;
    ShortTimersOnlyClock clock;
    std::atomic<bool> checking{false}, crowdIn{false};
    auto server = WebSocketServer::create(io.get_executor(), clock, certificates, nullptr, 0, true,
                                          [&](std::string token) -> asio::awaitable<bool> {
                                              checking = true;
                                              asio::steady_timer timer(co_await asio::this_coro::executor);
                                              while (!crowdIn) {
                                                  timer.expires_after(5ms);
                                                  co_await timer.async_wait(asio::use_awaitable);
                                              }
                                              co_return token == "good";
                                          });
    std::promise<void> started;
    asio::co_spawn(io, server->start(), [&](std::exception_ptr) { started.set_value(); });
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    started.get_future().wait();
    ASSERT_NE(server->port(), 0);

    auto phone = std::async(std::launch::async, [&] {
        testing::TlsWsClient client;
        testing::TlsWsClient::Options options;
        options.timeout = 120s;
        client.connect("127.0.0.1", server->port(), options);
        // The answer waits for the whole crowd, which a busy machine opens slowly.
        client.sendPacket(WSPacket(WSAction::auth, WSPacket::Payload{{"token", "good"}}));
        auto answer = client.readPacket(testing::scaled(120s));
        if (!answer || answer->action() != WSAction::authSuccess) return false;
        WSPacket ping(WSAction::ping);
        client.sendPacket(ping);
        auto pong = client.readPacket();
        return pong && pong->action() == WSAction::pong && pong->id() == ping.id();
    });
    ASSERT_TRUE(testing::eventually([&] { return checking.load(); }, 20s));
    {
        testing::LoopbackFlood crowd;
        auto result = crowd.open(server->port(), kCrowd, 8, 0, 32, 120s);
        EXPECT_GT(result.upgraded, 256u);
        crowdIn = true;
        EXPECT_TRUE(phone.get());
    }
    asio::co_spawn(io, server->stop(), asio::detached);
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace bexil
