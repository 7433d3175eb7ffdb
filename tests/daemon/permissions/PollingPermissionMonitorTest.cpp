#include "daemon/permissions/PollingPermissionMonitor.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/ManualClock.hpp"

namespace bexil {
namespace {

struct Report {
    std::optional<BexilPermissions> previous;
    BexilPermissions current;
};

TEST(PermissionMonitorTest, ReportsTheFirstReadingAndThenOnlyChangesEveryTenSeconds) {
    boost::asio::io_context main;
    testing::ManualClock clock;
    BexilPermissions reading{true, true, true, true};
    int reads = 0;
    PollingPermissionMonitor monitor(main.get_executor(), clock, [&] {
        ++reads;
        return reading;
    });
    std::vector<Report> reports;
    monitor.setOnChange([&](auto previous, auto current) { reports.push_back({previous, current}); });

    monitor.start();
    monitor.start();  // already polling: nothing more
    clock.advance(std::chrono::seconds(0), &main);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].previous);
    EXPECT_EQ(reports[0].current, reading);

    clock.advance(std::chrono::seconds(10), &main);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(reads, 2);

    reading.accessibility = false;
    clock.advance(std::chrono::seconds(9), &main);
    EXPECT_EQ(reports.size(), 1u) << "no reading before the ten seconds are up";
    clock.advance(std::chrono::seconds(1), &main);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].previous, (BexilPermissions{true, true, true, true}));
    EXPECT_EQ(reports[1].current, reading);
    EXPECT_EQ(monitor.lastKnown(), reading);

    monitor.cancelPolling();
    EXPECT_FALSE(monitor.isPolling());
    reading.automation = false;
    clock.advance(std::chrono::seconds(60), &main);
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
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
