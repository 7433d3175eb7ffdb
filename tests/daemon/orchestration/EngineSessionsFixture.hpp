/*
 * Runs engine sessions end to end for tests: packets sealed by a phone enter the daemon through
 * the relay, an agent family starts real processes from scripts in a temporary home, and the
 * replies are read back from the relay. A test installs its scripted CLIs, calls startDaemon, then
 * sends packets and waits for answers; the harness, the phone and the agent services are empty
 * before that call. Notices and log lines go to recorders shared with the daemon. Teardown follows
 * a fixed order, because the services use the harness's clock and executors.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/agents/AgentSessionServices.hpp"
#include "daemon/orchestration/AgentFamily.hpp"
#include "platform/BeastHttpClient.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/DaemonHarness.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {

// Every notice the engine sessions give, in order.
class RecordingNotices final : public PushNotificationService {
public:
    // One flat record for all kinds. Only "liveActivity" fills state, event and alert; fields that
    // a kind does not use stay empty.
    struct Notice {
        std::string kind;  // "local", "needsInput", "taskCompleted", "push", "liveActivity"
        std::string title;
        std::string body;
        std::optional<std::string> workspaceId;
        boost::json::object state;
        std::string event;
        std::optional<Alert> alert;
    };
    void showLocalNotification(std::string title, std::string body) override { add(notice("local", title, body)); }
    // Leaves no record, so system prompts do not count in all().
    void notifySystemPrompt(std::string) override {}
    void notifyNeedsInput(std::string name, std::string question, std::optional<std::string> ws) override {
        add(notice("needsInput", name, question, ws));
    }
    boost::asio::awaitable<void> notifyTaskCompleted(std::string name, std::string body,
                                                     std::optional<std::string> ws) override {
        // A Boost awaitable starts suspended, so the record appears when the daemon runs the
        // coroutine, not when it calls the method. Tests therefore wait for notices.
        add(notice("taskCompleted", name, body, ws));
        co_return;
    }
    boost::asio::awaitable<void> sendPush(std::string title, std::string body, std::optional<std::string> ws) override {
        add(notice("push", title, body, ws));
        co_return;
    }
    boost::asio::awaitable<void> updateLiveActivity(std::string ws, boost::json::object state, std::string event,
                                                    std::optional<Alert> alert) override {
        auto n = notice("liveActivity", "", "", ws);
        n.state = std::move(state);
        n.event = std::move(event);
        n.alert = std::move(alert);
        add(std::move(n));
        co_return;
    }
    // Returns a copy made under the lock, so a test can walk it while the daemon adds more.
    std::vector<Notice> all() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // Takes no lock of its own: all() locks the same non-recursive mutex.
    std::vector<Notice> of(std::string_view kind) const {
        std::vector<Notice> out;
        for (auto& n : all())
            if (n.kind == kind) out.push_back(n);
        return out;
    }

private:
    static Notice notice(std::string kind, std::string title, std::string body,
                         std::optional<std::string> ws = std::nullopt) {
        Notice n;
        n.kind = std::move(kind);
        n.title = std::move(title);
        n.body = std::move(body);
        n.workspaceId = std::move(ws);
        return n;
    }
    void add(Notice n) {
        std::lock_guard lock(mutex_);
        notices_.push_back(std::move(n));
    }
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
};

// A daemon on virtual time whose agent family runs real drivers against
// fake agent CLIs in a temporary home; a phone speaks to it over the relay.
class EngineSessionsFixture : public ::testing::Test {
protected:
    // `adjust` fills what a test adds to the engine services.
    void startDaemon(std::function<void(orchestration::EngineSessionServices&, DaemonHarness&)> adjust = {}) {
        harness = std::make_unique<DaemonHarness>([this, adjust](DaemonServices& s, DaemonHarness& h) {
            // Both SHELL and the fallback below name this script, which exits with 1, so the
            // tester's own login shell plays no part.
            auto shell = home.install("shell/fake-shell", boost::json::parse(R"({"exit":1})"));
            agents::AgentSessionServices::Dependencies d;
            d.host = home.environment({{"SHELL", shell.path().string()}});
            // Kept for `extras`, because `d` is moved away below.
            auto host = d.host;
            d.launcher = std::make_shared<PosixProcessLauncher>();
            // A plain pointer into the harness: the services must be gone before the harness is.
            d.clock = &h.clock;
            d.detectorLog = systemLog;
            d.sessionLog = systemLog;
            d.tools.fallbackLoginShell = shell.path().string();
            d.blockingExecutor = h.runtime.blockingExecutor();
            d.actorExecutor = h.runtime.actorContext().get_executor();
            agentServices = std::make_shared<agents::AgentSessionServices>(std::move(d));
            orchestration::EngineSessionServices engine;
            engine.agents = agentServices;
            engine.push = notices;
            // Runs after the defaults, so a test can replace them, and before `engine` is copied
            // into the factory below, which would miss later changes.
            if (adjust) adjust(engine, h);
            s.agents = agentServices;
            // The family's other requests need a launcher and an HTTP client.
            orchestration::AgentExtraServices extras;
            extras.host = host;
            extras.launcher = std::make_shared<PosixProcessLauncher>();
            extras.loopbackHttp = std::make_shared<BeastHttpClient>(h.runtime.actorContext().get_executor());
            // `engine` and `extras` are locals of this callback, so the factory holds copies of
            // them.
            bexil::testing::replaceFamily(s, "agents", [this, engine, extras](DaemonContext& context) {
                return std::make_unique<orchestration::AgentFamily>(context, book, agentServices, nullptr, extras,
                                                                    engine);
            });
        });
        phone = harness->establishRelaySession();
    }

    void TearDown() override {
        // A test that never started the daemon has nothing to wind down.
        if (!harness) return;
        // Every session still registered ends with the test.
        for (auto& id : sessionIds) {
            auto registry = agentServices->registry();
            // Closing a session does not take its id off the list, so removal also gets ids that
            // are already gone.
            harness->run(registry->removeEngineSession(id));
        }
        harness->pump();
        // The drivers' grace timers run out.
        harness->clock.advance(std::chrono::seconds(4));
        // Virtual time does not move child processes, so this gives them about 200 ms of real time
        // (20 times 10 ms) and handles what they cause.
        for (int i = 0; i < 20; ++i) {
            harness->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // What lives on the harness's executors goes before the harness.
        harness->daemon.reset();
        harness->pump();
        agentServices.reset();
        releaseServices();
        harness.reset();
    }
    // For services a test made on the harness's executors.
    virtual void releaseServices() {}

    void send(const WSPacket& packet) { harness->deliver(DaemonHarness::seal(*phone, packet), "relay"); }

    std::vector<WSPacket> packets() const { return harness->openedRelayPackets(*phone); }
    // An empty `sessionId` matches every session; with one given, packets without that field drop
    // out.
    std::vector<WSPacket> packets(WSAction action, const std::string& sessionId = "") const {
        std::vector<WSPacket> out;
        for (auto& p : packets())
            if (p.action() == action && (sessionId.empty() || p.value("sessionId") == sessionId)) out.push_back(p);
        return out;
    }
    // Waits until `count` packets of the action (of the session) arrived.
    std::vector<WSPacket> waitFor(WSAction action, std::size_t count = 1, const std::string& sessionId = "") {
        // `count` is the total since the phone connected, not the number of new packets. On a
        // timeout the packets seen so far go into the failure, and the rethrow stops the test
        // before it indexes a short list.
        try {
            harness->runUntil([&] { return packets(action, sessionId).size() >= count; },
                              bexil::testing::scaled(std::chrono::seconds(20)));
        } catch (const std::exception&) {
            std::string seen;
            for (auto& p : packets()) seen += "\n" + p.encode();
            ADD_FAILURE() << "waited in vain for " << count << " of " << WSPacket(action).encode() << "; got:" << seen;
            throw;
        }
        return packets(action, sessionId);
    }

    // Sends "engine:create" and waits for its reply; the new session's id.
    std::string create(WSPacket::Payload payload) {
        WSPacket request(WSAction::engineCreate, payload);
        send(request);
        // Any reply with the request's id ends the wait, so a refused create fails at once instead
        // of after the whole timeout.
        harness->runUntil(
            [&] {
                for (auto& p : packets())
                    if (p.id() == request.id()) return true;
                return false;
            },
            bexil::testing::scaled(std::chrono::seconds(20)));
        for (auto& p : packets())
            if (p.id() == request.id() && p.action() == WSAction::engineCreate) {
                sessionIds.emplace_back(*p.value("sessionId"));
                return sessionIds.back();
            }
        // This does not stop the test, and the empty id returned matches every session in
        // packets().
        ADD_FAILURE() << "engine:create was not answered with a session";
        return "";
    }

    // Declared first and so destroyed last, after everything that uses its files.
    FakeAgentHome home;
    std::shared_ptr<RecordingSystemLog> systemLog = std::make_shared<RecordingSystemLog>();
    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<agents::AgentSessionServices> agentServices;
    std::unique_ptr<DaemonHarness> harness;
    // Shared with the family, so tests can read the session state directly.
    std::shared_ptr<AgentSessionBook> book = std::make_shared<AgentSessionBook>();
    std::unique_ptr<E2ECrypto> phone;
    // Sessions for TearDown to remove. A test that sends "engine:create" without create() adds its
    // id here itself.
    std::vector<std::string> sessionIds;
};

}  // namespace bexil::testing
