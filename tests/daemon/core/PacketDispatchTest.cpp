/*
 * Feeds packets to a daemon built by the test harness and checks where each one ends up. The
 * evidence is the calls recorded by handler doubles, the packets sent to the relay and the debug
 * log. Requests through the relay need a session and a sealed envelope, while LAN clients may send
 * plainly or agree a key through the auth payload. After the routing table come tests of envelopes
 * and replays, key exchange, sudo answers, ordering, the bound on requests in flight and throwing
 * handlers. Recorders fill up within one harness, so some tests clear them between steps.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/DaemonComposition.hpp"
#include "daemon/core/DaemonManager.hpp"
#include "daemon/core/PacketRouter.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/CoreTestUtil.hpp"
#include "shared/util/Base64.hpp"
#include "support/DaemonHarness.hpp"
#include "support/ManualClock.hpp"
#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
using testing::Call;
using testing::DaemonHarness;

// Everything that arrives through the relay is delivered under this one client id, and log lines
// name it so; the LAN clients have ids of their own.
const std::string kRelay = "relay";
const std::string kLanA = "11111111-1111-1111-1111-111111111111";
const std::string kLanB = "22222222-2222-2222-2222-222222222222";

// What the dispatcher does with each action: "c:<handler>" awaits the
// handler with the client id, "p:<handler>" with the packet alone, "k:<key>"
// sends the browser shortcut, "i" handles it itself, "u" answers "Unknown
// action", "x" ignores it, "d" forwards to the daemon's own handler.
const std::map<std::string, std::string>& dispatchTable() {
    // Built on the first call and kept until the program ends, so iterators and references into it
    // stay valid between calls.
    static const std::map<std::string, std::string> table = {
        {"workspace:list", "c:handleWorkspaceList"},
        {"workspace:create", "c:handleWorkspaceCreate"},
        {"workspace:start", "c:handleWorkspaceStart"},
        {"workspace:stop", "c:handleWorkspaceStop"},
        {"workspace:status", "u"},
        {"workspace:update", "u"},
        {"workspace:scan_repos", "c:handleWorkspaceScanRepos"},
        {"workspace:scan_result", "u"},
        {"stream:start", "c:handleStreamStart"},
        {"stream:stop", "c:handleStreamStop"},
        {"stream:frame", "u"},
        {"remote:tap", "p:handleRemoteInput"},
        {"remote:double_tap", "p:handleRemoteInput"},
        {"remote:long_press", "p:handleRemoteInput"},
        {"remote:scroll", "p:handleRemoteInput"},
        {"remote:drag", "p:handleRemoteInput"},
        {"remote:scroll_start", "p:handleRemoteInput"},
        {"remote:scroll_end", "p:handleRemoteInput"},
        {"remote:pinch", "p:handleRemoteInput"},
        {"remote:pinch_start", "p:handleRemoteInput"},
        {"remote:pinch_end", "p:handleRemoteInput"},
        {"remote:keyboard", "p:handleRemoteInput"},
        {"remote:button", "p:handleRemoteInput"},
        {"screenshot:request", "c:handleScreenshotRequest"},
        {"screenshot:result", "u"},
        {"devserver:start", "c:handleDevServerStart"},
        {"devserver:stop", "c:handleDevServerStop"},
        {"devserver:status", "c:handleDevServerStatus"},
        {"browser:open_url", "c:handleBrowserOpenUrl"},
        {"browser:back", "k:["},
        {"browser:forward", "k:]"},
        {"browser:refresh", "k:r"},
        {"browser:mobile_viewport", "c:handleBrowserMobileViewport"},
        {"browser:desktop_viewport", "c:handleBrowserDesktopViewport"},
        {"browser:tab_list", "c:handleBrowserTabList"},
        {"browser:tab_list_result", "u"},
        {"browser:tab_switch", "p:handleBrowserTabSwitch"},
        {"browser:tab_close", "p:handleBrowserTabClose"},
        {"proxy:detect_ports", "c:handleProxyDetectPorts"},
        {"proxy:detect_ports_result", "u"},
        {"proxy:request", "c:handleProxyRequest"},
        {"proxy:response", "u"},
        {"terminal:create", "c:handleTerminalCreate"},
        {"terminal:input", "c:handleTerminalInput"},
        {"terminal:output", "u"},
        {"terminal:close", "c:handleTerminalClose"},
        {"terminal:list", "u"},
        {"terminal:complete", "c:handleTerminalComplete"},
        {"terminal:complete_result", "u"},
        {"terminal:interrupt", "p:handleTerminalInterrupt"},
        {"terminal:prompt_ready", "u"},
        {"engine:interrupt", "p:handleEngineInterrupt"},
        {"claude:create", "c:handleClaudeCreate"},
        {"claude:message", "p:handleClaudeMessage"},
        {"claude:output", "u"},
        {"claude:complete", "u"},
        {"claude:close", "c:handleClaudeClose"},
        {"claude:ask_user", "u"},
        {"claude:user_response", "p:handleClaudeUserResponse"},
        {"openclaw:status", "c:handleOpenClawStatus"},
        {"openclaw:message", "c:handleOpenClawMessage"},
        {"openclaw:output", "u"},
        {"openclaw:complete", "u"},
        {"engine:create", "c:handleEngineCreate"},
        {"engine:message", "p:handleEngineMessage"},
        {"engine:output", "u"},
        {"engine:complete", "u"},
        {"engine:close", "c:handleEngineClose"},
        {"engine:error", "u"},
        {"engine:ask_user", "u"},
        {"engine:user_response", "p:handleEngineUserResponse"},
        {"git:checkpoint", "c:handleGitCheckpoint"},
        {"git:checkpoint_result", "u"},
        {"git:diff", "c:handleGitDiff"},
        {"git:diff_result", "u"},
        {"git:rollback", "c:handleGitRollback"},
        {"git:rollback_result", "u"},
        {"git:history", "c:handleGitHistory"},
        {"git:history_result", "u"},
        {"git:file_diff", "c:handleGitFileDiff"},
        {"git:file_diff_result", "u"},
        {"git:branches", "c:handleGitBranches"},
        {"git:branches_result", "u"},
        {"git:checkout", "c:handleGitCheckout"},
        {"git:checkout_result", "u"},
        {"git:pull", "c:handleGitPull"},
        {"git:pull_result", "u"},
        {"git:stage", "c:handleGitStage"},
        {"git:stage_result", "u"},
        {"git:discard", "c:handleGitDiscard"},
        {"git:discard_result", "u"},
        {"file:tree", "c:handleFileTree"},
        {"file:tree_result", "u"},
        {"file:read", "c:handleFileRead"},
        {"file:read_result", "u"},
        {"engine:status", "u"},
        {"mcp:list", "c:handleMCPList"},
        {"mcp:list_result", "u"},
        {"mcp:health_check", "c:handleMCPHealthCheck"},
        {"mcp:health_result", "u"},
        {"relay:machine_online", "u"},
        {"relay:machine_offline", "u"},
        {"relay:stream_frame", "u"},
        {"relay:no_clients", "p:handleRelayNoClients"},
        {"sudo:request", "c:handleSudoRequest"},
        {"sudo:response", "i"},
        {"sudo:result", "u"},
        {"system_dialog:detected", "x"},
        {"system_dialog:dismissed", "x"},
        {"system_dialog:click_button", "d"},
        {"permissions:status_request", "i"},
        {"permissions:status", "x"},
        {"agents:detected", "u"},
        {"agents:slash_commands_request", "c:handleSlashCommandsRequest"},
        {"agents:slash_commands", "u"},
        {"agent:settings", "u"},
        {"agent:settings_update", "u"},
        {"repo:analyze", "c:handleRepoAnalyze"},
        {"repo:analysis", "u"},
        {"wizard:start", "c:handleWizardStart"},
        {"wizard:response", "u"},
        {"wizard:execute", "c:handleWizardExecute"},
        {"wizard:result", "u"},
        {"wizard:gh_detected", "u"},
        {"ultracontext:status", "i"},
        {"devtools:process_list", "c:handleDevtoolsProcessList"},
        {"devtools:process_list_result", "u"},
        {"devtools:process_kill", "c:handleDevtoolsProcessKill"},
        {"devtools:process_kill_result", "u"},
        {"devtools:ports_list", "c:handleDevtoolsPortsList"},
        {"devtools:ports_list_result", "u"},
        {"devtools:http_request", "c:handleDevtoolsHttpRequest"},
        {"devtools:http_response", "u"},
        {"devtools:system_resources", "c:handleDevtoolsSystemResources"},
        {"devtools:system_resources_result", "u"},
        {"security:rotate_machine_secret", "i"},
        {"security:rotate_result", "x"},
        {"security:fingerprint_update", "x"},
        {"e2e:encrypted", "i"},
        {"e2e:key_exchange", "i"},
        {"e2e:key_exchange_response", "u"},
        {"build:start", "c:handleBuildStart"},
        {"build:progress", "x"},
        {"build:complete", "x"},
        {"build:error", "x"},
        {"hotreload:status", "x"},
        {"hotreload:injection", "x"},
        {"hotreload:error", "x"},
        {"simulator:list", "c:handleSimulatorList"},
        {"simulator:list_result", "x"},
        {"simulator:status", "x"},
        {"auth", "u"},
        {"auth:success", "u"},
        {"auth:fail", "u"},
        {"ping", "i"},
        {"pong", "x"},
        {"error", "u"},
    };
    return table;
}

// The forwarded handlers, whose calls mark an action as forwarded.
bool isFamilyHandler(const std::string& name) {
    // The handler's name starts after the two-character prefix: "c:handleGitDiff" gives
    // "handleGitDiff". Rows of the other groups name no handler and are skipped.
    for (const auto& [action, expectation] : dispatchTable())
        if ((expectation[0] == 'c' || expectation[0] == 'p') && expectation.substr(2) == name) return true;
    // The "k" rows hold a key instead of a handler's name, so the shortcut call has to be named
    // here.
    return name == "sendBrowserShortcut";
}

TEST(PacketDispatchTest, EveryActionFallsIntoItsGroup) {
    // A map silently keeps one of two rows with the same action, so a doubled row shows up as a
    // wrong size. A missing row is also caught by the lookup in the loop below.
    ASSERT_EQ(dispatchTable().size(), kWSActionCount);
    // The sizes pin the shape of the table: 75 + 3 + 7 + 58 + 14 = 157 rows. Moving an action to
    // another group means changing two of these numbers as well as its row, except among "c", "p"
    // and "d", which are counted as one sum.
    std::map<char, int> groupSizes;
    for (const auto& [action, expectation] : dispatchTable()) ++groupSizes[expectation[0]];
    // "d": forwarded to the daemon's own handler, which needs "id" and "label".
    // The dev-server, port-detection and interrupt actions go to the terminal
    // and agent families, which own their validation.
    EXPECT_EQ(groupSizes['c'] + groupSizes['p'] + groupSizes['d'], 75);
    EXPECT_EQ(groupSizes['k'], 3);
    EXPECT_EQ(groupSizes['i'], 7);
    EXPECT_EQ(groupSizes['u'], 58);
    EXPECT_EQ(groupSizes['x'], 14);

    DaemonHarness h;
    auto phone = h.establishRelaySession();
    for (auto action : kAllWSActions) {
        std::string raw(rawValue(action));
        auto found = dispatchTable().find(raw);
        ASSERT_NE(found, dispatchTable().end()) << raw;
        const auto& expectation = found->second;

        // One harness serves the whole loop, so what the previous action left behind must go
        // before the calls and replies of this one are counted.
        h.doubles.relay->clear();
        h.doubles.log->clear();
        // The request has no payload, so the loop tests routing and not what a handler does with
        // its fields.
        WSPacket request(action);
        // Sealed, as the phone sends everything through the relay.
        h.deliver(DaemonHarness::seal(*phone, request), kRelay);
        auto calls = h.doubles.log->calls();
        auto replies = h.openedRelayPackets(*phone);
        SCOPED_TRACE(raw);

        // Counts only the dispatcher's own refusal, recognised by its text; an action handled
        // inline may answer with some other error.
        auto unknownReplies = std::count_if(replies.begin(), replies.end(), [](const WSPacket& p) {
            return p.action() == WSAction::error && p.value("message") &&
                   p.value("message")->starts_with("Unknown action: ");
        });
        auto forwarded =
            std::count_if(calls.begin(), calls.end(), [](const Call& c) { return isFamilyHandler(c.name); });

        switch (expectation[0]) {
        case 'c':
        case 'p': {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, expectation.substr(2));
            // This is the whole difference between the two groups: "c" handlers are told who
            // asked, while "p" handlers get no client id.
            EXPECT_EQ(calls[0].clientId, expectation[0] == 'c' ? std::optional<std::string>(kRelay) : std::nullopt);
            ASSERT_TRUE(calls[0].packet);
            EXPECT_EQ(calls[0].packet->id(), request.id());
            EXPECT_TRUE(replies.empty());
            break;
        }
        case 'k':
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, "sendBrowserShortcut");
            // The row "k:[" therefore expects the arguments "[" and "1".
            EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{expectation.substr(2), "1"}));
            EXPECT_TRUE(replies.empty());
            break;
        case 'i':
            // An inline action may still send a reply or record a call that belongs to no family,
            // such as sudoHandleResponse. So the lists need not be empty; only forwarding and the
            // unknown answer are ruled out.
            EXPECT_EQ(forwarded, 0);
            EXPECT_EQ(unknownReplies, 0);
            break;
        case 'u':
            EXPECT_TRUE(calls.empty());
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].action(), WSAction::error);
            // The refusal is a packet of its own with a new id, unlike the inline answers, which
            // take over the id of the request.
            EXPECT_NE(replies[0].id(), request.id());
            EXPECT_EQ(replies[0].payload(), (WSPacket::Payload{{"message", "Unknown action: " + raw}}));
            break;
        // Without its fields the forwarded dialog click does nothing that can be seen, so from
        // outside it looks just like an ignored action and shares its checks.
        case 'd':
        case 'x':
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(replies.empty());
            break;
        }
        // The last active client is noted for every action, including those that are ignored or
        // refused as unknown.
        EXPECT_EQ(h.daemon->router().lastActiveClientId(), kRelay);
    }
}

// The recording families stand in for the program's own in every test of
// the dispatcher: each row must route as the real family's row does, so a
// real row that loses its order or its pass past the bound fails here.
TEST(PacketDispatchTest, TheRecordingFamiliesRouteEveryActionAsTheProgramsFamilies) {
    testing::TempFolder dir;
    testing::ManualClock clock;
    Runtime runtime(clock);
    DaemonEnvironment environment;
    // The real composition is given home and data folders below the temporary one, so the test
    // does not depend on the folders of whoever runs it.
    environment.homeFolder = dir.path() / "home";
    environment.applicationSupport = dir.path() / "data";
    environment.computerName = "test-computer";
    auto program = DaemonComposition::makeDaemon(runtime, environment);
    DaemonHarness h;
    const auto& real = program->router().routes();
    const auto& recording = h.daemon->router().routes();
    for (auto action : kAllWSActions) {
        SCOPED_TRACE(rawValue(action));
        // Ownership is compared apart from the route's fields, so a difference shows even where
        // reply, lane and order agree.
        EXPECT_EQ(recording.owners(action), real.owners(action));
        const auto& want = real[action];
        const auto& got = recording[action];
        EXPECT_EQ(got.reply, want.reply);
        EXPECT_EQ(got.lane, want.lane);
        EXPECT_EQ(got.order, want.order);
        EXPECT_EQ(got.orderKey, want.orderKey);
    }
}

TEST(PacketDispatchTest, EveryPacketRecordsItsClientAndTimeEvenWhenIgnored) {
    DaemonHarness h;
    // Moving the clock first makes the recorded time differ from the daemon's start time, so a
    // stamp left over from construction could not pass.
    h.clock.advance(std::chrono::seconds(5));
    h.deliver(WSPacket(WSAction::pong), kLanA);
    EXPECT_EQ(h.daemon->router().lastActiveClientId(), kLanA);
    EXPECT_EQ(h.daemon->lastClientActivity(), h.clock.now());
    // Another ignored action, this time from a second client, has to replace the first one.
    h.deliver(WSPacket(WSAction::buildProgress), kLanB);
    EXPECT_EQ(h.daemon->router().lastActiveClientId(), kLanB);
}

TEST(PacketDispatchTest, PlainPacketsFromTheRelayAreDroppedExceptItsOwnTraffic) {
    DaemonHarness h;
    WSPacket diff(WSAction::gitDiff, WSPacket::Payload{{"path", "/tmp"}});
    h.deliver(diff, kRelay);
    EXPECT_TRUE(h.doubles.log->calls().empty());
    EXPECT_NE(h.daemon->state().debugLog().find("Dropped plain packet from relay: git:diff"), std::string::npos);
    // A dropped packet must not count as activity either. No session was set up in this harness,
    // so the time is still unset.
    EXPECT_EQ(h.daemon->lastClientActivity(), std::nullopt);

    // A relay-level ping is answered plainly before any key exchange.
    WSPacket ping(WSAction::ping);
    h.deliver(ping, kRelay);
    auto sent = h.relayPackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action(), WSAction::pong);
    EXPECT_EQ(sent[0].id(), ping.id());
    EXPECT_FALSE(sent[0].payload());

    // The same request from a LAN client is served.
    h.deliver(diff, kLanA);
    // Exactly one name: the LAN copy ran, and the copy dropped from the relay did not run late.
    ASSERT_EQ(h.doubles.log->names(), std::vector<std::string>{"handleGitDiff"});
}

TEST(PacketDispatchTest, EnvelopesOpenWithTheSessionOfTheirClientAndNestedOnesOpenAgain) {
    DaemonHarness h;
    auto relayPhone = h.establishRelaySession();

    // The LAN session is agreed in the LAN handshake.
    E2ECrypto lanPhone;
    // The phone's public key goes in with the auth packet and the daemon's comes back in the
    // payload, after which both sides can derive the same secret. The call is a coroutine, so the
    // harness has to run it to its end.
    auto extra = h.run(h.daemon->connections().makeAuthSuccessPayload(
        kLanA,
        WSPacket(WSAction::auth, WSPacket::Payload{{"token", "t"}, {"e2ePublicKey", lanPhone.publicKeyBase64()}})));
    ASSERT_TRUE(lanPhone.deriveSharedSecret(extra.at("e2ePublicKey")));

    WSPacket inner(WSAction::gitHistory, WSPacket::Payload{{"path", "/p"}});
    h.deliver(DaemonHarness::seal(lanPhone, inner), kLanA);
    // The relay copy is sealed twice, so opening one layer yields another envelope; the daemon has
    // to go on until it reaches the git request.
    h.deliver(DaemonHarness::seal(*relayPhone, DaemonHarness::seal(*relayPhone, inner)), kRelay);
    auto calls = h.doubles.log->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].clientId, kLanA);
    EXPECT_EQ(calls[1].clientId, kRelay);
    for (const auto& call : calls) {
        EXPECT_EQ(call.name, "handleGitHistory");
        // Sealing must not change the request: the handler sees the id and payload of the inner
        // packet, not those of an envelope.
        EXPECT_EQ(call.packet->id(), inner.id());
        EXPECT_EQ(call.packet->payload(), inner.payload());
    }

    // A LAN envelope sealed with the relay's key does not open; neither does
    // garbage.
    h.doubles.log->clear();
    // Three ways to fail follow each other: the wrong session's key, data that is not Base64, and
    // no data at all. None may reach a handler, and each is logged under the client that sent it.
    h.deliver(DaemonHarness::seal(*relayPhone, inner), kLanA);
    h.deliver(WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", "not base64!"}}), kRelay);
    h.deliver(WSPacket(WSAction::e2eEncrypted), kRelay);
    EXPECT_TRUE(h.doubles.log->calls().empty());
    const auto& text = h.daemon->state().debugLog();
    EXPECT_NE(text.find("e2eEncrypted: failed to decrypt packet from " + kLanA), std::string::npos);
    // The line break in the searched text makes sure that the client's name ends right after
    // "relay".
    EXPECT_NE(text.find("e2eEncrypted: failed to decrypt packet from relay\n"), std::string::npos);
    // The relay hears one plain notice, which has a phone with a stale key
    // exchange keys anew; nothing else.
    auto told = h.relayPackets();
    // Two relay envelopes failed, yet one notice is sent, and the envelope that failed on the LAN
    // adds none.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].action(), WSAction::relayMachineOnline);
    EXPECT_FALSE(told[0].payload());
}

TEST(PacketDispatchTest, AnEnvelopeThatComesAgainIsDroppedOnTheLanAndTheRelay) {
    DaemonHarness h;
    auto relayPhone = h.establishRelaySession();
    E2ECrypto lanPhone;
    auto extra = h.run(h.daemon->connections().makeAuthSuccessPayload(
        kLanA,
        WSPacket(WSAction::auth, WSPacket::Payload{{"token", "t"}, {"e2ePublicKey", lanPhone.publicKeyBase64()}})));
    ASSERT_TRUE(lanPhone.deriveSharedSecret(extra.at("e2ePublicKey")));

    WSPacket inner(WSAction::gitHistory, WSPacket::Payload{{"path", "/p"}});
    auto lanEnvelope = DaemonHarness::seal(lanPhone, inner);
    auto relayEnvelope = DaemonHarness::seal(*relayPhone, inner);
    // Another LAN client cannot even open it: each has a session of its own.
    for (const auto& client : {kLanA, kLanA, kLanB}) h.deliver(lanEnvelope, client);
    h.deliver(relayEnvelope, kRelay);
    h.deliver(relayEnvelope, kRelay);
    // A replayed inner envelope in a fresh outer one is still a replay.
    h.deliver(DaemonHarness::seal(*relayPhone, relayEnvelope), kRelay);
    auto calls = h.doubles.log->calls();
    // Six envelopes were delivered, three on the LAN and three through the relay. Only the first
    // on each road reaches a handler.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].clientId, kLanA);
    EXPECT_EQ(calls[1].clientId, kRelay);
    const auto& text = h.daemon->state().debugLog();
    EXPECT_NE(text.find("e2eEncrypted: dropped replayed packet from " + kLanA), std::string::npos);
    EXPECT_NE(text.find("e2eEncrypted: failed to decrypt packet from " + kLanB), std::string::npos);
    EXPECT_NE(text.find("e2eEncrypted: dropped replayed packet from relay\n"), std::string::npos);
    // A replay has to be told apart from an envelope that does not open. Treated as a failure, a
    // mere repeat would call for the notice that makes a relay phone exchange keys anew.
    EXPECT_EQ(text.find("e2eEncrypted: failed to decrypt packet from " + kLanA), std::string::npos);
    EXPECT_EQ(text.find("e2eEncrypted: failed to decrypt packet from relay"), std::string::npos);

    // After a new key exchange the relay session starts afresh.
    relayPhone = h.establishRelaySession();
    // The same inner packet, id included, is accepted again in an envelope of the new session, so
    // replays are judged by the envelope and not by the id of the request inside.
    h.deliver(DaemonHarness::seal(*relayPhone, inner), kRelay);
    // Nothing in this test clears the log, so the single name counts on establishRelaySession()
    // leaving it empty.
    EXPECT_EQ(h.doubles.log->names(), std::vector<std::string>{"handleGitHistory"});
}

TEST(PacketDispatchTest, HandlePacketOpensEnvelopesWhenCalledDirectly) {
    DaemonHarness h;
    auto phone = h.establishRelaySession();
    WSPacket inner(WSAction::fileTree);
    // Calls the router itself instead of delivering through the harness, which shows that it opens
    // nested envelopes without help from the code that normally feeds it.
    h.run(h.daemon->router().handlePacket(DaemonHarness::seal(*phone, DaemonHarness::seal(*phone, inner)), kRelay));
    ASSERT_EQ(h.doubles.log->names(), std::vector<std::string>{"handleFileTree"});
    EXPECT_EQ(h.doubles.log->calls()[0].packet->id(), inner.id());
}

TEST(PacketDispatchTest, KeyExchangeAnswersTheRelayPlainThenGreetsItSealed) {
    testing::ScopedTempDir dir;
    auto certificates = std::make_shared<TLSCertificateManager>(dir.path() / "tls", "test-mac");
    // The certificate manager has to be in the services before the daemon is built; the signature
    // and certificate checked further down depend on it.
    DaemonHarness h([&](DaemonServices& s) { s.certificates = certificates; });
    // Set before the exchange, because the greeting reports the agents known when it is sent.
    h.daemon->setDetectedAgents({"claude", "codex"});
    h.doubles.agents->openClawInstalled = true;

    // Sent by a LAN client, the exchange touches nothing of the relay's.
    E2ECrypto phone;
    WSPacket exchange(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", phone.publicKeyBase64()}});
    // Remembered so that the check after the LAN client's attempt can show that the relay's own
    // key pair was not replaced.
    auto relayKey = h.daemon->channels().relayE2E().publicKeyBase64();
    h.deliver(exchange, kLanA);
    EXPECT_TRUE(h.relayPackets().empty());
    EXPECT_EQ(h.daemon->channels().relayE2E().publicKeyBase64(), relayKey);

    h.deliver(exchange, kRelay);
    // The answer alone: the greeting waits for the phone's proof.
    ASSERT_EQ(h.relayPackets().size(), 1u);
    auto owner = randomUuid();
    // The proof below carries a token issued for this same user, so the owner is set before it is
    // delivered.
    h.daemon->presence().setOwnerUserId(owner);
    // The phone can derive only now, from the key in the answer; it needs the secret to make its
    // proof and to open everything that follows.
    ASSERT_TRUE(phone.deriveSharedSecret(*h.relayPackets()[0].value("e2ePublicKey")));
    // The pairing is made known to the daemon first, because the proof that follows is built with
    // the same "shown-pairing" bytes.
    h.daemon->notePairingCreated("shown-pairing", "SHOW-NPAI-RING");
    h.deliver(DaemonHarness::relayProof(phone, *h.relayPackets()[0].value("e2ePublicKey"), asBytes("shown-pairing"),
                                        h.doubles.backend->issueToken(owner, newUuidText())),
              kRelay);
    // The proof is not settled by the delivery alone, so the harness runs on until four packets
    // are out: the answer, the daemon's proof, the agents and the OpenClaw status.
    h.runUntil([&] { return h.relayPackets().size() == 4u; });
    auto sent = h.relayPackets();
    ASSERT_EQ(sent.size(), 4u);
    // The daemon's own proof first, then the greeting.
    EXPECT_EQ(DaemonHarness::open(phone, sent[1]).action(), WSAction::authSuccess);
    // With the daemon's proof taken out, index 0 is the answer, 1 the agents and 2 the OpenClaw
    // status.
    sent.erase(sent.begin() + 1);
    const auto& answer = sent[0];
    EXPECT_EQ(answer.action(), WSAction::e2eKeyExchangeResponse);
    // The answer takes over the id of the exchange, so the phone can match the two.
    EXPECT_EQ(answer.id(), exchange.id());
    auto key = std::string(*answer.value("e2ePublicKey"));
    EXPECT_EQ(key, h.daemon->channels().relayE2E().publicKeyBase64());
    ASSERT_TRUE(answer.value("e2eKeySignature"));
    EXPECT_EQ(base64Decode(*answer.value("e2eKeySignature"))->size(), 256u);
    // The certificate travels as Base64 of its DER bytes and must decode to exactly what the
    // manager holds.
    EXPECT_EQ(base64Decode(*answer.value("tlsCertificate")), certificates->certificateDER());

    auto agents = DaemonHarness::open(phone, sent[1]);
    EXPECT_EQ(agents.action(), WSAction::agentsDetected);
    EXPECT_EQ(agents.payload(), (WSPacket::Payload{{"agents", "claude,codex"}}));
    // The envelope carries the same id as the packet inside it. That id is a new one, since the
    // greeting is not a reply to the exchange.
    EXPECT_EQ(sent[1].id(), agents.id());
    EXPECT_NE(agents.id(), exchange.id());
    auto openclaw = DaemonHarness::open(phone, sent[2]);
    EXPECT_EQ(openclaw.action(), WSAction::openclawStatus);
    EXPECT_EQ(openclaw.payload(), (WSPacket::Payload{{"installed", "true"}, {"running", "false"}}));
    EXPECT_NE(h.daemon->state().debugLog().find("e2eKeyExchange: relay E2E established"), std::string::npos);
}

TEST(PacketDispatchTest, KeyExchangeWithABadKeyLeavesTheRelaySessionWithoutAKey) {
    DaemonHarness h;
    auto phone = h.establishRelaySession();
    ASSERT_TRUE(h.daemon->channels().relayE2E().isEstablished());

    h.deliver(WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", ""}}), kRelay);
    EXPECT_TRUE(h.daemon->channels().relayE2E().isEstablished()) << "an empty key is dropped before anything changes";

    // This text is valid Base64 but its 64 equal bytes are no usable public key, so the exchange
    // gets as far as the derivation and fails there.
    h.deliver(WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", base64Encode(Bytes(64, 7))}}),
              kRelay);
    // Unlike the empty key, a key that fails in the derivation costs the old session: it is not
    // restored, and the phone has to exchange keys again.
    EXPECT_FALSE(h.daemon->channels().relayE2E().isEstablished());
    EXPECT_NE(h.daemon->state().debugLog().find("e2eKeyExchange: ECDH failed"), std::string::npos);
    // A failed exchange is not answered at all, so the phone receives no key it could derive from.
    EXPECT_TRUE(h.relayPackets().empty());
}

TEST(PacketDispatchTest, SudoAnswersAcceptOnlyPasswordsSealedWithTheLanKey) {
    DaemonHarness h;
    E2ECrypto lanPhone;
    auto extra = h.run(h.daemon->connections().makeAuthSuccessPayload(
        kLanA,
        WSPacket(WSAction::auth, WSPacket::Payload{{"token", "t"}, {"e2ePublicKey", lanPhone.publicKeyBase64()}})));
    ASSERT_TRUE(lanPhone.deriveSharedSecret(extra.at("e2ePublicKey")));

    // Neither a password sent in the clear nor one that does not decrypt may reach the sudo
    // handler, not even as a refusal by the user.
    h.deliver(WSPacket(WSAction::sudoResponse, WSPacket::Payload{{"password", "hunter2"}}), kLanA);
    h.deliver(WSPacket(WSAction::sudoResponse, WSPacket::Payload{{"encryptedPassword", "garbage"}}), kLanA);
    EXPECT_TRUE(h.doubles.log->calls().empty());

    // An answer without any payload means that the user declined. It is passed on as it is,
    // without a password, so that the handler learns of it.
    WSPacket declined(WSAction::sudoResponse);
    h.deliver(declined, kLanA);
    WSPacket answered(WSAction::sudoResponse,
                      WSPacket::Payload{{"encryptedPassword", *lanPhone.encryptString("hunter2")}});
    h.deliver(answered, kLanA);

    auto calls = h.doubles.log->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "sudoHandleResponse");
    EXPECT_EQ(calls[0].packet->id(), declined.id());
    EXPECT_FALSE(calls[0].packet->payload());
    EXPECT_EQ(calls[1].packet->id(), answered.id());
    // The handler finds the decrypted text under "password" and no longer sees the encrypted
    // field, while the packet keeps its id.
    EXPECT_EQ(calls[1].packet->payload(), (WSPacket::Payload{{"password", "hunter2"}}));
    // The password must not show up in the debug log, neither from the accepted answer nor from
    // the plain one that was dropped.
    EXPECT_EQ(h.daemon->state().debugLog().find("hunter2"), std::string::npos);
}

TEST(PacketDispatchTest, SudoAnswersThroughTheRelayOpenWithTheRelayKey) {
    DaemonHarness h;
    E2ECrypto lanPhone;
    auto extra = h.run(h.daemon->connections().makeAuthSuccessPayload(
        kLanA,
        WSPacket(WSAction::auth, WSPacket::Payload{{"token", "t"}, {"e2ePublicKey", lanPhone.publicKeyBase64()}})));
    ASSERT_TRUE(lanPhone.deriveSharedSecret(extra.at("e2ePublicKey")));
    auto relayPhone = h.establishRelaySession();

    // A password sealed for the other road does not open.
    WSPacket wrongKey(WSAction::sudoResponse,
                      WSPacket::Payload{{"encryptedPassword", *lanPhone.encryptString("hunter2")}});
    // Two layers are at work: the envelope opens with the relay's key, but the password inside was
    // sealed with the LAN key. Opening the envelope is therefore not enough.
    h.deliver(DaemonHarness::seal(*relayPhone, wrongKey), "relay");
    EXPECT_TRUE(h.doubles.log->calls().empty());

    WSPacket answered(WSAction::sudoResponse,
                      WSPacket::Payload{{"encryptedPassword", *relayPhone->encryptString("hunter2")}});
    h.deliver(DaemonHarness::seal(*relayPhone, answered), "relay");
    // One call in all, so the answer with the wrong key left no trace in the sudo handler.
    auto calls = h.doubles.log->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].packet->id(), answered.id());
    EXPECT_EQ(calls[0].packet->payload(), (WSPacket::Payload{{"password", "hunter2"}}));
}

TEST(PacketDispatchTest, InterruptsGoToTheirFamiliesAndSkipTheClientsQueue) {
    DaemonHarness h;
    h.deliver(WSPacket(WSAction::terminalInterrupt, WSPacket::Payload{{"sessionId", "s1"}}), kLanA);
    h.deliver(WSPacket(WSAction::engineInterrupt, WSPacket::Payload{{"sessionId", "e1"}}), kLanA);
    // The two interrupts look alike, so the session ids s1 and e1 show that each reached its own
    // family with its payload intact.
    auto calls = h.doubles.log->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "handleTerminalInterrupt");
    EXPECT_EQ(calls[0].packet->value("sessionId"), "s1");
    EXPECT_EQ(calls[1].name, "handleEngineInterrupt");
    EXPECT_EQ(calls[1].packet->value("sessionId"), "e1");
}

TEST(PacketDispatchTest, InlineAnswersReuseTheRequestId) {
    DaemonHarness h;
    // The values alternate, so two neighbouring permissions that were swapped would show in the
    // reply.
    h.doubles.permissions->current = BexilPermissions{true, false, true, false};
    auto phone = h.establishRelaySession();

    WSPacket permissions(WSAction::permissionsStatusRequest);
    WSPacket ultra(WSAction::ultracontextStatus);
    WSPacket rotate(WSAction::securityRotateSecret);
    WSPacket ping(WSAction::ping);
    // The replies are checked by index below, so they have to come back in the order in which the
    // requests are sent here.
    for (const auto& p : {permissions, ultra, rotate, ping}) h.deliver(DaemonHarness::seal(*phone, p), kRelay);

    auto replies = h.openedRelayPackets(*phone);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].action(), WSAction::permissionsStatus);
    EXPECT_EQ(replies[0].id(), permissions.id());
    EXPECT_EQ(replies[0].payload(), (WSPacket::Payload{{"screen_recording", "true"},
                                                       {"accessibility", "false"},
                                                       {"automation", "true"},
                                                       {"full_disk_access", "false"}}));
    EXPECT_EQ(replies[1].payload(), (WSPacket::Payload{{"installed", "true"}, {"status", "active"}}));
    EXPECT_EQ(replies[1].id(), ultra.id());
    EXPECT_EQ(replies[2].action(), WSAction::securityRotateResult);
    // Rotation ends in an error in this harness; the request must still be answered, with that
    // status and nothing else.
    EXPECT_EQ(replies[2].payload(), (WSPacket::Payload{{"status", "error"}}));
    EXPECT_EQ(replies[3].action(), WSAction::pong);
    EXPECT_EQ(replies[3].id(), ping.id());
    // All four were answered by the dispatcher itself, without a call to a recorded handler.
    EXPECT_TRUE(h.doubles.log->names().empty());
}

// A handler that waits until the test lets it go.
asio::awaitable<void> holdFor(testing::ManualClock& clock, std::string called, std::string name) {
    // Any other handler passes straight through. The names are copied into the coroutine because
    // it may outlast the caller's strings while it waits; the clock is only referred to and has to
    // live longer.
    if (called == name) co_await sleepFor(clock, std::chrono::seconds(5));
}

TEST(PacketDispatchTest, AWaitingHandlerHoldsUpOnlyThePacketsOfItsOrder) {
    DaemonHarness h;
    // The hook runs within each recorded call: the name is in the log by then, but the call counts
    // as finished only when the hook has ended. That is how the test tells started from completed
    // handlers.
    h.doubles.log->setHook([&h](const Call& call) -> asio::awaitable<void> {
        // Decided before the wait, so the call is not read again after the coroutine resumes. Only
        // the git diff and the input "first" are held; "second" would run through as soon as it is
        // started.
        bool held = call.name == "handleGitDiff" ||
                    (call.name == "handleTerminalInput" && call.packet->value("input") == "first");
        if (held) co_await sleepFor(h.clock, std::chrono::seconds(5));
    });
    auto input = [](const char* shell, const char* text) {
        return WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", shell}, {"input", text}});
    };

    h.deliver(WSPacket(WSAction::gitDiff), kLanA);
    h.deliver(WSPacket(WSAction::gitHistory), kLanA);
    h.deliver(input("s1", "first"), kLanA);
    h.deliver(input("s1", "second"), kLanB);
    h.deliver(input("s2", "other"), kLanA);
    h.deliver(WSPacket(WSAction::fileRead), kLanA);

    // Input to one shell waits behind the earlier input to it, whoever
    // sent it; everything else goes on beside the waiting handlers.
    EXPECT_EQ(h.doubles.log->names(),
              (std::vector<std::string>{"handleGitDiff", "handleGitHistory", "handleTerminalInput",
                                        "handleTerminalInput", "handleFileRead"}));
    auto calls = h.doubles.log->calls();
    // The second terminal call is the input for shell s2. "second" was delivered earlier but has
    // not started, since it waits behind "first" in s1.
    EXPECT_EQ(calls[3].packet->value("input"), "other");
    // The diff and the input "first" have started but are missing here, because both are still
    // waiting for the clock.
    EXPECT_EQ(h.doubles.log->finished(),
              (std::vector<std::string>{"handleGitHistory", "handleTerminalInput", "handleFileRead"}));
    EXPECT_EQ(h.daemon->router().lastActiveClientId(), kLanA);

    // Five seconds end both held handlers; pumping afterwards lets the input queued behind "first"
    // start and finish.
    h.clock.advance(std::chrono::seconds(5), &h.runtime.mainContext());
    h.pump();
    calls = h.doubles.log->calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[5].packet->value("input"), "second");
    // The queued input kept its own sender, although it waited behind a packet of another client.
    EXPECT_EQ(calls[5].clientId, kLanB);
    EXPECT_EQ(h.doubles.log->finished().size(), 6u);
}

TEST(PacketDispatchTest, AClientAtItsBoundIsRefusedWithOneLogLineWhileOthersGoOn) {
    // Taken from the router, so the loop and the expected counts follow when the bound is changed.
    constexpr auto kBound = PacketRouter::kMaxPacketsInFlight;
    DaemonHarness h;
    auto phone = h.establishRelaySession();
    // The clock stands still until the end of the test, so each diff that is let in stays in
    // flight and counts towards the bound.
    h.doubles.log->setHook([&h](const Call& call) { return holdFor(h.clock, call.name, "handleGitDiff"); });
    std::vector<WSPacket> sent;
    // Three more than the bound: the first kBound requests are held and the last three refused.
    for (std::size_t i = 0; i < kBound + 3; ++i) {
        // The packets are kept so that the refusals can be matched with the ids of the requests
        // they answer.
        sent.emplace_back(WSAction::gitDiff);
        h.deliver(DaemonHarness::seal(*phone, sent.back()), kRelay);
    }
    // An answer a request in flight may be waiting for still passes.
    h.deliver(DaemonHarness::seal(*phone, WSPacket(WSAction::engineInterrupt, WSPacket::Payload{{"sessionId", "e"}})),
              kRelay);
    // So does another client.
    h.deliver(WSPacket(WSAction::gitDiff), kLanB);
    // And past its bytes: the fourth request of 4 MiB is one too many.
    for (int i = 0; i < 4; ++i)
        h.deliver(WSPacket(WSAction::gitDiff, WSPacket::Payload{{"path", std::string(4 << 20, 'p')}}), kLanA);

    auto names = h.doubles.log->names();
    // The sum is kBound requests from the relay, one from the second LAN client and three of the
    // four large ones from the first. The fourth large request is stopped by its bytes, long
    // before that client reaches the bound on the number of packets.
    EXPECT_EQ(std::count(names.begin(), names.end(), "handleGitDiff"), static_cast<long>(kBound + 1 + 3));
    EXPECT_EQ(std::count(names.begin(), names.end(), "handleEngineInterrupt"), 1);
    auto replies = h.openedRelayPackets(*phone);
    ASSERT_EQ(replies.size(), 3u);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].action(), WSAction::error);
        // The refused requests are the last three sent, starting at index kBound, and each refusal
        // takes over the id of its request. A phone can thus tell which one to send again.
        EXPECT_EQ(replies[i].id(), sent[kBound + i].id());
        EXPECT_EQ(replies[i].value("message"), "Too many requests in progress: git:diff refused");
    }
    const std::string refusal = "Client relay has " + std::to_string(kBound) + " requests in progress";
    const auto log = h.daemon->state().debugLog();
    EXPECT_NE(log.find(refusal), std::string::npos) << log;
    // The first and the last occurrence are the same, so three refusals in a row left a single
    // line; a flood of requests does not flood the log.
    EXPECT_EQ(log.find(refusal), log.rfind(refusal)) << log;

    // Once they end, the client is served again.
    h.clock.advance(std::chrono::seconds(5), &h.runtime.mainContext());
    h.pump();
    h.doubles.log->clear();
    h.deliver(DaemonHarness::seal(*phone, WSPacket(WSAction::gitHistory)), kRelay);
    EXPECT_EQ(h.doubles.log->names(), std::vector<std::string>{"handleGitHistory"});
}

TEST(PacketDispatchTest, AHandlerThatThrowsEndsOnlyItsOwnRequest) {
    DaemonHarness h;
    // The name is recorded before the hook runs, so the handler that throws still appears in the
    // log of calls.
    h.doubles.log->setHook([](const Call& call) -> asio::awaitable<void> {
        if (call.name == "handleGitPull") throw std::runtime_error("boom");
        // Needed for handlers that do not throw: it ends the coroutine normally and, as the only
        // coroutine keyword here, makes the lambda one.
        co_return;
    });
    h.deliver(WSPacket(WSAction::gitPull), kLanA);
    // Sent by the same client after the failure, to show that the exception neither stopped the
    // daemon nor blocked that client's later requests.
    h.deliver(WSPacket(WSAction::gitStage), kLanA);
    EXPECT_EQ(h.doubles.log->names(), (std::vector<std::string>{"handleGitPull", "handleGitStage"}));
    // The exception ends in a log line that names the action, so a failing handler can be traced.
    EXPECT_NE(h.daemon->state().debugLog().find("handlePacket: git:pull failed"), std::string::npos);
}

}  // namespace
}  // namespace bexil
