#include "platform/linux/LogindSleepWakeNotifier.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "PrivateBus.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using bexil::testing::eventually;
using bexil::testing::FakeLogind;
using bexil::testing::PrivateBus;

// An executor on a thread of its own, where the observers' callbacks run.
class CallbackThread {
public:
    CallbackThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~CallbackThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// The threads of this process, as the process table shows them.
std::size_t threadCount() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(LogindSleepWakeNotifierTest, UnavailableWithoutABus) {
    CallbackThread callbacks;
    LogindSleepWakeNotifier notifier(bexil::testing::missingBusAddress());
    EXPECT_FALSE(notifier.isAvailable());
    auto observation = notifier.addObserver(SleepWakeEvent::didWake, callbacks.executor(), [] {});
    EXPECT_NE(observation, nullptr);
}

// On the system bus the notifier listens exactly where logind is, on one
// thread of its own that ends with it; elsewhere no thread runs at all.
TEST(LogindSleepWakeNotifierTest, SystemBusNotifierListensOnlyWhereLogindIs) {
    CallbackThread callbacks;
    bool logind = bexil::testing::systemBusHasLogind();
    auto before = threadCount();
    {
        LogindSleepWakeNotifier notifier;
        EXPECT_EQ(notifier.isAvailable(), logind);
        auto observation = notifier.addObserver(SleepWakeEvent::willSleep, callbacks.executor(), [] {});
        EXPECT_NE(observation, nullptr);
        EXPECT_EQ(threadCount(), before + (logind ? 1 : 0));
    }
    EXPECT_EQ(threadCount(), before);
}

using LogindNotifierBusTest = bexil::testing::PrivateBusTest;

TEST_F(LogindNotifierBusTest, UnavailableOnABusWithoutLogind) {
    LogindSleepWakeNotifier notifier(address());
    EXPECT_FALSE(notifier.isAvailable());
}

TEST_F(LogindNotifierBusTest, PrepareForSleepBecomesWillSleepAndDidWake) {
    FakeLogind logind(address());
    ASSERT_TRUE(logind.ready());
    CallbackThread callbacks;
    LogindSleepWakeNotifier notifier(address());
    ASSERT_TRUE(notifier.isAvailable());

    std::mutex mutex;
    std::vector<std::string> heard;
    auto record = [&](std::string what) {
        return [&, what] {
            std::lock_guard lock(mutex);
            heard.push_back(what);
        };
    };
    auto sleepObserver = notifier.addObserver(SleepWakeEvent::willSleep, callbacks.executor(), record("sleep"));
    auto wakeObserver = notifier.addObserver(SleepWakeEvent::didWake, callbacks.executor(), record("wake"));
    auto count = [&] {
        std::lock_guard lock(mutex);
        return heard.size();
    };

    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard, (std::vector<std::string>{"sleep", "wake"}));
    }

    // A removed observer hears nothing more; the other still does.
    sleepObserver.reset();
    logind.emitPrepareForSleep(true);
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(eventually([&] { return count() == 3; }));
    std::this_thread::sleep_for(bexil::testing::scaled(50ms));
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"sleep", "wake", "wake"}));
}

TEST_F(LogindNotifierBusTest, SignalFromAnotherSenderIsIgnored) {
    FakeLogind logind(address());
    ASSERT_TRUE(logind.ready());
    CallbackThread callbacks;
    LogindSleepWakeNotifier notifier(address());
    ASSERT_TRUE(notifier.isAvailable());
    std::atomic<int> sleeps{0};
    auto observer = notifier.addObserver(SleepWakeEvent::willSleep, callbacks.executor(), [&] { ++sleeps; });

    sd_bus* impostor = bexil::testing::connectTo(address());
    ASSERT_NE(impostor, nullptr);
    ASSERT_GE(sd_bus_emit_signal(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", 1),
              0);
    sd_bus_flush(impostor);
    sd_bus_flush_close_unref(impostor);

    // The real one, sent after, arrives; the impostor's, sent before, never does.
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(eventually([&] { return sleeps.load() >= 1; }));
    std::this_thread::sleep_for(bexil::testing::scaled(50ms));
    EXPECT_EQ(sleeps.load(), 1);
}

TEST_F(LogindNotifierBusTest, BecomesUnavailableWhenTheBusGoes) {
    std::optional<FakeLogind> logind(std::in_place, address());
    ASSERT_TRUE(logind->ready());
    LogindSleepWakeNotifier notifier(address());
    ASSERT_TRUE(notifier.isAvailable());
    logind.reset();
    bus_->stop();
    EXPECT_TRUE(eventually([&] { return !notifier.isAvailable(); }));
}

}  // namespace
}  // namespace bexil
