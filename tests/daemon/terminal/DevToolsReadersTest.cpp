#include "daemon/terminal/DevToolsReaders.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/ProcHostStatistics.hpp"
#include "support/TempFolder.hpp"

namespace bexil::terminal {
namespace {

TEST(DevToolsReadersTest, CpuPercentIsTheBusyShareSinceTheLastReading) {
    EXPECT_EQ(cpuPercentText(std::nullopt, CpuTicks{1, 2, 3, 4}), "0");
    EXPECT_EQ(cpuPercentText(CpuTicks{100, 50, 800, 50}, CpuTicks{130, 70, 850, 50}), "50.0");
    EXPECT_EQ(cpuPercentText(CpuTicks{1, 1, 1, 1}, CpuTicks{1, 1, 1, 1}), "0.0");
}

TEST(DevToolsReadersTest, KillRequestsNameOnlyOrdinaryPids) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> pid;
    };
    const Case cases[] = {{"", std::nullopt},           {"0", std::nullopt},   {"1", std::nullopt},
                          {"-1", std::nullopt},         {"abc", std::nullopt}, {" 42", std::nullopt},
                          {"2147483648", std::nullopt}, {"+42", 42},           {"42", 42},
                          {"-42", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseKillablePid(c.text), c.pid) << c.text;
    EXPECT_EQ(processNameFromCommand("/usr/local/bin/node /Users/me/app/server.js"), "server.js");
    EXPECT_EQ(processNameFromCommand("node index.js"), "node index.js");
}

TEST(DevToolsReadersTest, ReadsProcFilesAndTheDisk) {
    bexil::testing::TempFolder proc;
    std::ofstream(proc / "stat") << "cpu  130 50 70 850 0 0 0\ncpu0 1 2 3 4\n";
    std::ofstream(proc / "meminfo") << "MemTotal:       1000 kB\nMemFree: 100 kB\nMemAvailable:    250 kB\n";
    ProcHostStatistics stats(proc.path().string());
    auto ticks = stats.cpuTicks();
    ASSERT_TRUE(ticks);
    EXPECT_EQ(ticks->user, 130);
    EXPECT_EQ(ticks->nice, 50);
    EXPECT_EQ(ticks->system, 70);
    EXPECT_EQ(ticks->idle, 850);
    EXPECT_EQ(stats.memoryUsedBytes(), 750u * 1024);
    EXPECT_EQ(stats.physicalMemoryBytes(), 1000u * 1024);

    ProcHostStatistics real;
    EXPECT_TRUE(real.cpuTicks());
    EXPECT_GT(real.physicalMemoryBytes(), 0u);
    auto disk = real.diskSpace("/");
    ASSERT_TRUE(disk);
    EXPECT_GE(disk->total, disk->free);
    EXPECT_FALSE(real.diskSpace("/no/such/path"));
}

}  // namespace
}  // namespace bexil::terminal
