#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "daemon/agents/AgentSessionRegistry.hpp"
#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/agents/OpenClawService.hpp"
#include "daemon/orchestration/AgentFamily.hpp"
#include "platform/BeastHttpClient.hpp"
#include "platform/linux/FifoPrivateInput.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/DaemonHarness.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"

namespace bexil::orchestration::testing {

// Every notice the family asked for, by kind and arguments.
class RecordingNotices final : public PushNotificationService {
public:
    struct Notice {
        std::string kind, project, body;
        std::optional<std::string> workspaceId;
        bool operator==(const Notice&) const = default;
    };

    void showLocalNotification(std::string title, std::string body) override {
        add({"local", std::move(title), std::move(body), std::nullopt});
    }
    void notifySystemPrompt(std::string text) override { add({"systemPrompt", "", std::move(text), std::nullopt}); }
    void notifyNeedsInput(std::string project, std::string question, std::optional<std::string> workspace) override {
        add({"needsInput", std::move(project), std::move(question), std::move(workspace)});
    }
    boost::asio::awaitable<void> notifyTaskCompleted(std::string project, std::string body,
                                                     std::optional<std::string> workspace) override {
        add({"taskCompleted", std::move(project), std::move(body), std::move(workspace)});
        co_return;
    }
    boost::asio::awaitable<void> sendPush(std::string title, std::string body,
                                          std::optional<std::string> workspace) override {
        add({"push", std::move(title), std::move(body), std::move(workspace)});
        co_return;
    }
    std::vector<Notice> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }

private:
    void add(Notice notice) {
        std::lock_guard lock(mutex_);
        notices_.push_back(std::move(notice));
    }
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
};

// Records start and stop; watches nothing.
class CountingWatcher final : public SessionFileWatcher {
public:
    boost::asio::awaitable<void> start() override {
        ++starts;
        co_return;
    }
    void addManagedSession(std::string) override {}
    void stop() override { ++stops; }
    int starts = 0, stops = 0;
};

// A daemon on virtual time whose agent family is the real one, with the
// Claude CLI, the gateway and the agents' settings files in a temporary
// home. The phone talks through the relay.
class AgentFamilyFixture : public ::testing::Test {
protected:
    // The registry's strand belongs to the harness's runtime.
    ~AgentFamilyFixture() override {
        registry.reset();
        harness.reset();
    }

    void makeDaemon() {
        harness = std::make_unique<bexil::testing::DaemonHarness>(
            [this](DaemonServices& services, bexil::testing::DaemonHarness& h) {
                auto agents = services.agents;
                bexil::testing::replaceFamily(services, "agents", [this, agents, &h](DaemonContext& context) {
                    return std::make_unique<AgentFamily>(context, book, agents, watcher, extras(h));
                });
            });
        phone = harness->establishRelaySession();
    }

    AgentExtraServices extras(bexil::testing::DaemonHarness& h) {
        AgentExtraServices s;
        auto actors = h.runtime.actorContext().get_executor();
        s.launcher = launcher;
        s.host = host;
        s.registry = std::make_shared<agents::AgentSessionRegistry>(actors);
        registry = s.registry;
        s.makeClaudeSession = [this, actors](std::string id, std::string path, std::optional<std::string> context,
                                             PermissionMode mode) {
            return agents::ClaudeCodeSession::create(std::move(id), std::move(path), std::move(context), mode,
                                                     agents::ClaudeCodeSession::Dependencies{actors, *launcher, host});
        };
        s.pushNotifications = notices;
        s.openClawStrand = boost::asio::make_strand(actors);
        agents::OpenClawService::Dependencies gateway;
        gateway.launcher = launcher.get();
        gateway.clock = &h.clock;
        gateway.host = host;
        gateway.gatewayPort = gatewayPort;
        gateway.candidates = gatewayCandidates;
        s.openClaw = std::make_shared<agents::OpenClawService>(s.openClawStrand, std::move(gateway));
        s.loopbackHttp = std::make_shared<BeastHttpClient>(actors);
        return s;
    }

    // Sends through the relay, sealed, and lets the daemon work.
    WSPacket send(WSPacket packet) {
        harness->deliver(bexil::testing::DaemonHarness::seal(*phone, packet), "relay");
        return packet;
    }
    std::vector<WSPacket> received() const { return harness->openedRelayPackets(*phone); }
    std::vector<WSPacket> received(WSAction action) const {
        std::vector<WSPacket> out;
        for (auto& p : received())
            if (p.action() == action) out.push_back(p);
        return out;
    }
    void waitFor(WSAction action, std::size_t count = 1) {
        harness->runUntil([&] { return received(action).size() >= count; });
    }

    bexil::testing::FakeAgentHome home;
    HostEnvironment host = home.environment();
    std::shared_ptr<PosixProcessLauncher> launcher = std::make_shared<PosixProcessLauncher>();
    FifoPrivateInputFactory privateInputs;
    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<CountingWatcher> watcher = std::make_shared<CountingWatcher>();
    std::uint16_t gatewayPort = 1;
    std::vector<std::string> gatewayCandidates{"/nonexistent/openclaw"};

    std::unique_ptr<bexil::testing::DaemonHarness> harness;
    std::unique_ptr<E2ECrypto> phone;
    std::shared_ptr<agents::AgentSessionRegistry> registry;
    std::shared_ptr<AgentSessionBook> book = std::make_shared<AgentSessionBook>();
};

}  // namespace bexil::orchestration::testing
