#include <gtest/gtest.h>

#include "daemon/terminal/ConflictDetector.hpp"
#include "daemon/terminal/DevServerPorts.hpp"
#include "daemon/terminal/ReadySignalDetector.hpp"

namespace bexil::terminal {
namespace {

TEST(DevServerDetectorsTest, ReadyMarkersAreFoundInOneChunkIgnoringCase) {
    struct Case {
        std::vector<std::string> chunks;
        bool ready;
    };
    std::vector<Case> cases = {
        {{"  \xE2\x9E\x9C  Local:   http://localhost:5173/"}, true},
        {{"Server listening on port 8080"}, true},
        {{"VITE ready in 312 ms"}, true},
        {{"liste", "ning on"}, false},
        {{"compiling..."}, false},
    };
    for (const auto& c : cases) {
        ReadySignalDetector d;
        std::string all;
        for (const auto& chunk : c.chunks) {
            d.feed(chunk);
            all += chunk;
        }
        EXPECT_EQ(d.isReady, c.ready) << all;
        EXPECT_EQ(d.accumulatedOutput, all);
    }
}

TEST(DevServerDetectorsTest, AccumulatedOutputKeepsTheNewestMebibyte) {
    ReadySignalDetector d;
    d.feed("ready on localhost:3000\n");
    std::string filler(ReadySignalDetector::kMaxAccumulatedBytes, 'x');
    d.feed(filler);
    d.feed("tail");
    EXPECT_TRUE(d.isReady);
    EXPECT_EQ(d.accumulatedOutput.size(), ReadySignalDetector::kMaxAccumulatedBytes);
    EXPECT_EQ(d.accumulatedOutput.substr(d.accumulatedOutput.size() - 4), "tail");
}

TEST(DevServerDetectorsTest, ExtractsTheAnnouncedPortByFormThenLatest) {
    struct Case {
        const char* text;
        std::optional<int> port;
    };
    const Case cases[] = {
        {"Local: http://localhost:5173/", 5173},
        {"Server listening on port 8080", 8080},
        {"localhost:3000 then localhost:3001", 3001},
        {"port 4000 and 127.0.0.1:4001", 4001},
        {"at [::]:9229", 9229},
        {"time 12:34:5678", 5678},
        {"localhost:80/", std::nullopt},
        {"localhost:65535", std::nullopt},
        {"nothing here", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extractPort(c.text), c.port) << c.text;
}

TEST(DevServerDetectorsTest, ConflictsRecordTheFirstPidAfterATrigger) {
    struct Case {
        std::vector<std::string> chunks;
        std::optional<std::int32_t> pid;
    };
    std::vector<Case> cases = {
        {{"Error: listen EADDRINUSE: address already in use :::3000", "Port 3000 is held by PID 4321"}, 4321},
        {{"pid: 77"}, std::nullopt},
        {{"already running; kill 999 first"}, 999},
        {{"PID: 12", "PID: 13"}, 12},
        {{"already in use by PID 99999999999"}, std::nullopt},
    };
    for (const auto& c : cases) {
        ConflictDetector d;
        for (const auto& chunk : c.chunks) d.feed(chunk);
        EXPECT_EQ(d.conflictPID, c.pid) << c.chunks[0];
    }
}

TEST(DevServerDetectorsTest, ExpectedPortComesFromTheStreamUrl) {
    EXPECT_EQ(expectedPort(std::string("http://localhost:5173/app")), 5173);
    EXPECT_EQ(expectedPort(std::string("https://example.test/")), 443);
    EXPECT_EQ(expectedPort(std::string("http://example.test/")), 80);
    EXPECT_EQ(expectedPort(std::string("ws://example.test")), 80);
    EXPECT_EQ(expectedPort(std::string("http://x:70000/")), std::nullopt);
    EXPECT_EQ(expectedPort(std::string("not a url")), std::nullopt);
    EXPECT_EQ(expectedPort(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace bexil::terminal
