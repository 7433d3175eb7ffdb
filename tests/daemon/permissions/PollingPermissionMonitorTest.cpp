#include "daemon/permissions/PollingPermissionMonitor.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/ManualClock.hpp"

namespace bexil {
namespace {

struct Report {
    std::optional<BexilPermissions> previous;
    BexilPermissions current;
};

// The main actor and the blocking pool as two contexts the test runs by hand.
struct Executors {
    boost::asio::io_context main;
    boost::asio::io_context blocking;
    testing::ManualClock clock;

    // Runs both until neither has work left.
    void settle() {
        for (;;) {
            main.restart();
            blocking.restart();
            auto ran = blocking.poll() + main.poll();
            if (ran == 0) return;
        }
    }
    void advance(std::chrono::seconds by) {
        clock.advance(by, &main);
        settle();
    }
};

TEST(PermissionMonitorTest, ReportsTheFirstReadingAndThenOnlyChangesEveryTenSeconds) {
    Executors ex;
    BexilPermissions reading{true, true, true, true};
    int reads = 0;
    PollingPermissionMonitor monitor(ex.main.get_executor(), ex.blocking.get_executor(), ex.clock, [&] {
        ++reads;
        return reading;
    });
    std::vector<Report> reports;
    monitor.setOnChange([&](auto previous, auto current) { reports.push_back({previous, current}); });

    monitor.start();
    monitor.start();  // already polling: nothing more
    ex.advance(std::chrono::seconds(0));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].previous);
    EXPECT_EQ(reports[0].current, reading);

    ex.advance(std::chrono::seconds(10));
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(reads, 2);

    reading.accessibility = false;
    ex.advance(std::chrono::seconds(9));
    EXPECT_EQ(reports.size(), 1u) << "no reading before the ten seconds are up";
    ex.advance(std::chrono::seconds(1));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].previous, (BexilPermissions{true, true, true, true}));
    EXPECT_EQ(reports[1].current, reading);
    EXPECT_EQ(monitor.lastKnown(), reading);

    monitor.cancelPolling();
    EXPECT_FALSE(monitor.isPolling());
    reading.automation = false;
    ex.advance(std::chrono::seconds(60));
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(ex.clock.pendingTimers(), 0u);

    // A new poll reports only what changed since the last report.
    monitor.start();
    ex.advance(std::chrono::seconds(0));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].previous, (BexilPermissions{true, false, true, true}));
}

TEST(PermissionMonitorTest, ProbesRunOffTheMainExecutorAndAReadingOutAtCancelReportsNothing) {
    Executors ex;
    std::thread::id mainThread = std::this_thread::get_id(), probeThread;
    std::thread blockingThread;
    PollingPermissionMonitor monitor(ex.main.get_executor(), ex.blocking.get_executor(), ex.clock, [&] {
        probeThread = std::this_thread::get_id();
        return BexilPermissions{true, false, false, true};
    });
    int reports = 0;
    monitor.setOnChange([&](auto, auto) { ++reports; });

    monitor.start();
    ex.clock.advance(std::chrono::seconds(0), &ex.main);
    ex.main.restart();
    ex.main.poll();
    EXPECT_EQ(reports, 0) << "nothing is reported on main before the probes answered";
    // The probes answer on a thread of their own.
    blockingThread = std::thread([&] { ex.blocking.run(); });
    blockingThread.join();
    EXPECT_NE(probeThread, mainThread);
    monitor.cancelPolling();
    ex.settle();
    EXPECT_EQ(reports, 0) << "a stopped monitor reports no late reading";
    EXPECT_FALSE(monitor.lastKnown());

    // A fresh reading is awaited and leaves the last reading alone.
    std::optional<BexilPermissions> fresh;
    boost::asio::co_spawn(ex.main, monitor.readCurrentPermissions(),
                          [&](std::exception_ptr, BexilPermissions reading) { fresh = reading; });
    ex.settle();
    EXPECT_EQ(fresh, (BexilPermissions{true, false, false, true}));
    EXPECT_FALSE(monitor.lastKnown());
}

TEST(PermissionMonitorTest, PayloadNamesEachPermissionWithTrueOrFalse) {
    EXPECT_EQ((BexilPermissions{false, true, false, true}.payload()),
              (WSPacket::Payload{{"screen_recording", "false"},
                                 {"accessibility", "true"},
                                 {"automation", "false"},
                                 {"full_disk_access", "true"}}));
}

}  // namespace
}  // namespace bexil
