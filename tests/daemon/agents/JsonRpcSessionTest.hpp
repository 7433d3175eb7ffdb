#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/agents/AgentSessionContext.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"
#include "shared/util/Json.hpp"
#include "support/ManualClock.hpp"
#include "support/fake-agents/AgentSessionRecorder.hpp"
#include "support/fake-agents/EventLoop.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {

// A scenario in which the fake serves `opening` and then `rules`; `extra`
// adds members to the scenario (it starts with a comma).
inline boost::json::value servingScenario(std::string_view opening, const std::string& rules,
                                          const std::string& extra) {
    return json::parse(R"({"steps":[{"serve":true}],"rules":[)" + std::string(opening) + (rules.empty() ? "" : ",") +
                       rules + "]" + extra + "}");
}

// What the tests of the JSON-RPC drivers share: a fake CLI in a temporary
// home, the driver started on it with every callback recorded, and readers
// for what the driver wrote to the fake.
template <class Session>
class JsonRpcSessionTest : public ::testing::Test {
protected:
    // Where the fake goes (under the home), the session id and the
    // workspace folder (under the home, passed as "~/<folder>").
    struct FakeCli {
        AIEngineType type;
        std::string program;
        std::string sessionId;
        std::string folder;
    };

    explicit JsonRpcSessionTest(FakeCli cli) : cli_(std::move(cli)) {}

    void TearDown() override {
        if (session && session->isRunning()) awaitOn(io, session->terminate());
        // Let every grace timer fire before the clock goes away.
        clock.advance(std::chrono::seconds(10), &io);
        if (fake)
            testing::runUntil(
                io, [&] { return session == nullptr || !session->isRunning(); },
                bexil::testing::scaled(std::chrono::milliseconds(500)));
    }

    void launch(PermissionMode mode, const boost::json::value& scenario) {
        home.makeFolder(cli_.folder);
        fake = home.install(cli_.program, scenario);
        std::filesystem::remove(fake->recordPath());  // a fresh record for each launch
        finder.emplace(cli_.type, fake->path().string());
        agents::AgentSessionContext context{&launcher, &clock, io.get_executor(), home.environment(), &*finder, log};
        session = Session::create(cli_.sessionId, "~/" + cli_.folder, mode, context);
        recorder.attach(io, *session);
        awaitOn(io, session->start());
    }

    bool runUntil(const std::function<bool()>& done) { return testing::runUntil(io, done); }
    bool waitForStdin(std::size_t count) {
        return runUntil([&] { return fake->stdinLines().size() >= count; });
    }
    bool waitForCompletions(std::size_t count) {
        return runUntil([&] { return recorder.count(AgentCallbackEvent::Kind::complete) >= count; });
    }

    std::vector<boost::json::object> stdinMessages() const {
        std::vector<boost::json::object> out;
        for (auto& line : fake->stdinLines()) out.push_back(json::parse(line).as_object());
        return out;
    }
    // The first message written with `method`.
    std::optional<boost::json::object> stdinMessage(std::string_view method) const {
        for (auto& m : stdinMessages())
            if (auto* v = m.if_contains("method"); v && v->as_string() == method) return m;
        return std::nullopt;
    }
    // The results written back to the fake's requests, by request id.
    std::map<std::int64_t, std::string> results() const {
        std::map<std::int64_t, std::string> out;
        for (auto& m : stdinMessages())
            if (m.contains("result")) out[m.at("id").as_int64()] = json::toText(m.at("result"));
        return out;
    }
    std::vector<std::string> outputsAfterGreeting() const {
        auto all = recorder.texts(AgentCallbackEvent::Kind::output);
        return std::vector<std::string>(all.begin() + (all.empty() ? 0 : 1), all.end());
    }
    std::vector<AgentCallbackEvent> statusReports() const {
        std::vector<AgentCallbackEvent> out;
        for (auto& e : recorder.events)
            if (e.kind == AgentCallbackEvent::Kind::status) out.push_back(e);
        return out;
    }

    // Once the child's input is closed, SIGTERM comes three seconds later,
    // and only once however long the child lives on.
    void expectOneSigtermAfterThreeSeconds() {
        clock.advance(std::chrono::milliseconds(2999), &io);
        testing::runUntil(
            io, [] { return false; }, bexil::testing::scaled(std::chrono::milliseconds(100)));
        EXPECT_TRUE(fake->signals().empty());
        clock.advance(std::chrono::milliseconds(1), &io);
        ASSERT_TRUE(fake->waitFor([](const FakeAgent& f) { return !f.signals().empty(); }));
        clock.advance(std::chrono::seconds(60), &io);
        testing::runUntil(
            io, [] { return false; }, bexil::testing::scaled(std::chrono::milliseconds(100)));
        EXPECT_EQ(fake->signals(), std::vector<std::string>{"SIGTERM"});
    }

    FakeAgentHome home;
    boost::asio::io_context io;
    ManualClock clock;
    PosixProcessLauncher launcher;
    std::shared_ptr<RecordingSystemLog> log = std::make_shared<RecordingSystemLog>();
    AgentSessionRecorder recorder;
    std::optional<FakeAgent> fake;
    std::optional<FixedPathFinder> finder;
    std::shared_ptr<Session> session;

private:
    const FakeCli cli_;
};

}  // namespace bexil::testing
