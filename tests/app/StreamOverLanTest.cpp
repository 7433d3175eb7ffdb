#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/util/Base64.hpp"
#include "support/DaemonHarness.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/TempFolder.hpp"
#include "support/XcbTestWindow.hpp"
#include "support/XvfbSuite.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessDaemon;
using testing::XcbTestWindow;
using testing::XvfbSuite;

std::string runTool(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    return output;
}

// Width and height from a JPEG's start-of-frame segment.
std::optional<std::pair<int, int>> jpegSize(const Bytes& jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return std::nullopt;
    std::size_t at = 2;
    while (at + 9 < jpeg.size()) {
        if (jpeg[at] != 0xff) return std::nullopt;
        std::uint8_t marker = jpeg[at + 1];
        std::size_t length = (jpeg[at + 2] << 8) | jpeg[at + 3];
        if (marker >= 0xc0 && marker <= 0xc2)
            return std::make_pair((jpeg[at + 7] << 8) | jpeg[at + 8], (jpeg[at + 5] << 8) | jpeg[at + 6]);
        at += 2 + length;
    }
    return std::nullopt;
}

// `bexil --headless` with DISPLAY on a private X server that shows one
// Chromium-classed window of a known pattern.
class StreamOverLanTest : public XvfbSuite {
protected:
    void SetUp() override {
        if (!display_) GTEST_SKIP() << whyNot_;
        window_ = std::make_unique<XcbTestWindow>(display_->name(), XcbTestWindow::chromiumPattern());
        HeadlessDaemon::Options options;
        options.program = BEXIL_PROGRAM;
        options.standinProgram = BEXIL_STANDIN_PROGRAM;
        options.environment["DISPLAY"] = display_->name();
        daemon_ = std::make_unique<HeadlessDaemon>(std::move(options));
        daemon_->start();
        phone_ = daemon_->lanPhone();
    }

    // Text answers are matched by id; binary messages are kept as frames.
    std::optional<WSPacket> ask(const WSPacket& packet,
                                std::chrono::milliseconds timeout = bexil::testing::scaled(10s)) {
        phone_->sendPacket(packet);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = phone_->read(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!message) break;
            if (message->binary) {
                frames_.emplace_back(message->data.begin(), message->data.end());
                continue;
            }
            auto answer = WSPacket::decode(message->data);
            if (answer.id() == packet.id()) return answer;
        }
        return std::nullopt;
    }

    // Frames for a while of real time, or until there are `enough`.
    void collect(std::chrono::milliseconds duration, std::size_t enough = SIZE_MAX) {
        auto deadline = std::chrono::steady_clock::now() + duration;
        while (frames_.size() < enough && std::chrono::steady_clock::now() < deadline) {
            auto message = phone_->read(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!message) break;
            if (message->binary) frames_.emplace_back(message->data.begin(), message->data.end());
        }
    }

    std::unique_ptr<XcbTestWindow> window_;
    std::unique_ptr<HeadlessDaemon> daemon_;
    std::unique_ptr<testing::TlsWsClient> phone_;
    std::vector<Bytes> frames_;
};

TEST_F(StreamOverLanTest, AStreamSendsDecodableFramesAKeyframeOnQualityChangeAndStopsOnRequest) {
    auto reply = ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}, {"ip", "192.168.1.20"}}));
    ASSERT_TRUE(reply) << daemon_->logs();
    EXPECT_EQ(reply->payload(),
              (WSPacket::Payload{{"window", "Pattern"}, {"width", "640"}, {"height", "360"}, {"codec", "h264"}}));
    collect(bexil::testing::scaled(1500ms), 10);
    ASSERT_GE(frames_.size(), 10u);

    std::size_t beforeQuality = frames_.size();
    phone_->sendPacket(WSPacket(WSAction::streamStart, WSPacket::Payload{{"quality", "low"}}));
    collect(bexil::testing::scaled(600ms), beforeQuality + 4);
    ASSERT_GT(frames_.size(), beforeQuality + 3);
    bool keyframe = false;
    // The frame being encoded at the request may still be a delta frame.
    for (std::size_t i = beforeQuality; i < beforeQuality + 3; ++i) keyframe = keyframe || frames_[i][4] == 1;
    EXPECT_TRUE(keyframe) << "a quality change makes one of the next frames a keyframe";

    auto stop = ask(WSPacket(WSAction::streamStop));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->action(), WSAction::streamStop);
    collect(bexil::testing::scaled(200ms));
    std::size_t atStop = frames_.size();
    collect(bexil::testing::scaled(500ms));
    EXPECT_EQ(frames_.size(), atStop) << "no frame after the stop";

    testing::TempFolder folder;
    auto path = folder.path() / "stream.h264";
    std::ofstream out(path, std::ios::binary);
    std::size_t keyframes = 0;
    for (const auto& frame : frames_) {
        ASSERT_GE(frame.size(), 10u);
        ASSERT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{'H', '2', '6', '4'}));
        ASSERT_LE(frame[4], 1);
        if (frame[4] == 1) {
            ++keyframes;
            // SPS, then PPS, each behind its own start code.
            ASSERT_EQ(Bytes(frame.begin() + 5, frame.begin() + 9), (Bytes{0, 0, 0, 1}));
            EXPECT_EQ(frame[9] & 0x1f, 7);
            auto pps = std::search(frame.begin() + 10, frame.end(), frame.begin() + 5, frame.begin() + 9);
            ASSERT_NE(pps, frame.end());
            EXPECT_EQ(pps[4] & 0x1f, 8);
        }
        out.write(reinterpret_cast<const char*>(frame.data() + 5), std::streamsize(frame.size() - 5));
    }
    out.close();
    EXPECT_GE(keyframes, 2u);
    EXPECT_EQ(frames_.front()[4], 1) << "the stream opens with a keyframe";
    if (runTool("command -v ffprobe").empty()) GTEST_SKIP() << "ffprobe is not installed";
    auto probe = runTool(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
        path.string() + "'");
    EXPECT_NE(probe.find("width=640"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=360"), std::string::npos) << probe;
    EXPECT_NE(probe.find("r_frame_rate=30/1"), std::string::npos) << probe;
    // On a mismatch, each frame as received: K for a keyframe, then its size.
    std::string received;
    for (const auto& frame : frames_) received += (frame[4] ? "K" : ".") + std::to_string(frame.size()) + " ";
    EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(frames_.size())), std::string::npos)
        << probe << "received: " << received;
}

TEST_F(StreamOverLanTest, AScreenshotOfTheFullDisplayIsAJpegAtTheDisplaysSize) {
    auto reply =
        ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"workspaceType", "openclaw"}, {"ip", "192.168.1.20"}}));
    ASSERT_TRUE(reply) << daemon_->logs();
    EXPECT_EQ(reply->value("window"), "Full Desktop");
    EXPECT_EQ(reply->value("fullscreen"), "true");
    EXPECT_EQ(reply->value("width"), "1280");
    EXPECT_EQ(reply->value("height"), "720");
    // The first full-display frame can take a while on a busy machine.
    for (auto until = std::chrono::steady_clock::now() + bexil::testing::scaled(10s);
         frames_.empty() && std::chrono::steady_clock::now() < until;)
        collect(250ms);
    ASSERT_FALSE(frames_.empty());

    auto shot = ask(WSPacket(WSAction::screenshotRequest));
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->action(), WSAction::screenshotResult);
    ASSERT_TRUE(shot->value("data")) << shot->encode();
    auto jpeg = base64Decode(*shot->value("data"));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(shot->value("size"), std::to_string(jpeg->size() / 1024));
    auto size = jpegSize(*jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(1280, 720));
}

TEST_F(StreamOverLanTest, FramesThroughTheRelayArriveSealedOnlyAndOpenWithThePhonesKey) {
    auto relay = daemon_->relayPhone();
    WSPacket start(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}});
    relay->send(start);
    std::optional<WSPacket> reply;
    std::vector<Bytes> frames;
    auto deadline = std::chrono::steady_clock::now() + bexil::testing::scaled(15s);
    while (std::chrono::steady_clock::now() < deadline && frames.size() < 10) {
        auto message = relay->peer().next(1s);
        if (!message) continue;
        if (message->binary) {
            frames.emplace_back(message->data.begin(), message->data.end());
            continue;
        }
        auto packet = WSPacket::decode(message->data);
        if (packet.action() != WSAction::e2eEncrypted) continue;
        auto opened = testing::DaemonHarness::open(relay->key(), packet);
        if (opened.id() == start.id()) reply = opened;
    }
    ASSERT_TRUE(reply) << daemon_->logs();
    EXPECT_EQ(reply->action(), WSAction::streamStart);
    ASSERT_GE(frames.size(), 10u);
    std::size_t keyframes = 0;
    for (const auto& frame : frames) {
        ASSERT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{'H', '2', '6', '4'}));
        auto body = relay->key().decrypt(ByteView(frame).subspan(4));
        ASSERT_TRUE(body) << "a frame through the relay is not sealed with the phone's key";
        ASSERT_LE((*body)[0], 1);
        keyframes += (*body)[0];
    }
    EXPECT_GE(keyframes, 1u);
    relay->send(WSPacket(WSAction::streamStop));
}

}  // namespace
}  // namespace bexil
