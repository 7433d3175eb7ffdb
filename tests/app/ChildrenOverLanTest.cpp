// What the daemon's children do to it and to the phones: output that comes
// flat out, a phone that stops reading, and the quit, against
// `bexil --headless` as a real process.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/FloodingDevServer.hpp"
#include "support/Eventually.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/LoopbackFiles.hpp"
#include "support/ProcessTable.hpp"
#include "support/TlsWsClient.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::bytesWritten;
using testing::freePort;
using testing::processGone;
using testing::readFile;
using testing::scaled;

// Unsigned, so products such as 8 * kMiB compare directly with string sizes; comparisons with the
// signed byte counts of a process cast it first.
constexpr std::size_t kMiB = 1024 * 1024;
// 268435456 bytes, held against `peak - idle`. It bounds the growth of the daemon's memory during
// a flood, not its total size. Signed, as that difference is.
constexpr std::int64_t kMemoryBound = 256 * 1024 * 1024;

// The daemon's descendants whose program is `name`.
std::vector<int> childrenNamed(int daemon, const std::string& name) {
    std::vector<int> found;
    // The kernel ends `comm` with a newline, hence the `+ "\n"`, which also makes this an exact
    // match: `yes` does not match a longer name that starts with it. Linux cuts `comm` to 15
    // characters, so a longer `name` would find nothing.
    for (int pid : testing::descendantsOf(daemon))
        if (readFile("/proc/" + std::to_string(pid) + "/comm") == name + "\n") found.push_back(pid);
    return found;
}

// Whether the text message is a packet with that action, read from its
// head only: a flood is counted, never decoded.
bool hasAction(const std::string& message, std::string_view action) {
    // The closing quote is part of the search, so an action that is merely a prefix of another
    // does not match. The field has to lie wholly within the first 160 bytes; a packet that
    // carried it later would be counted as something else.
    return std::string_view(message).substr(0, 160).find("\"action\":\"" + std::string(action) + "\"") !=
           std::string_view::npos;
}

// Runs a real daemon with one phone connected to it. The tests cause a flood through `phone`, then
// judge the daemon by three things: what reaches the phone, how far `peak` rises above `idle`, and
// whether the child processes end.
class ChildrenOverLanTest : public ::testing::Test {
protected:
    // The project and its server script are on disk before the daemon starts. A fatal failure here
    // makes GoogleTest skip the test body, so the tests may use `phone` without checking it.
    void SetUp() override {
        fs::create_directories(daemon.home() / "project");
        std::ofstream(daemon.home() / "project" / "server.py") << testing::kFloodingDevServer;
        daemon.start();
        phone = daemon.lanPhone();
        // Memory once the daemon has answered a phone.
        ASSERT_TRUE(testing::request(*phone, WSPacket(WSAction::workspaceList), scaled(5s))) << daemon.logs();
        // The baseline for `peak - idle`. A test that floods through an engine takes a new one
        // just before it reads, so that what the daemon already holds by then is not counted as
        // growth.
        idle = testing::residentBytes(daemon.pid());
        peak = idle;
    }

    // Moves `peak` upwards only; a fall in memory between samples leaves it alone. A new
    // measurement therefore has to start by setting `peak` back to `idle`.
    void sampleMemory() { peak = std::max(peak, testing::residentBytes(daemon.pid())); }

    // Reads what the phone is sent until `bytes` of `action` came or the
    // time is up; the memory is sampled as it goes.
    std::size_t readOutput(std::string_view action, std::size_t bytes, std::chrono::milliseconds limit) {
        // Counts whole messages, JSON envelope included, so the result can exceed `bytes` by part
        // of the last message. Messages with another action are read and dropped. A result below
        // `bytes` means the time ran out or a read brought nothing, which the callers turn into a
        // failure.
        std::size_t received = 0;
        auto until = std::chrono::steady_clock::now() + limit;
        auto sampled = std::chrono::steady_clock::now();
        while (received < bytes && std::chrono::steady_clock::now() < until) {
            auto message = phone->read(scaled(5s));
            if (!message) break;
            if (hasAction(message->data, action)) received += message->data.size();
            // Reading the daemon's memory for every message would slow the reader down and so ease
            // the flood; once per 100 ms is enough to follow the growth.
            if (std::chrono::steady_clock::now() - sampled > 100ms) {
                sampleMemory();
                sampled = std::chrono::steady_clock::now();
            }
        }
        return received;
    }

    // How long the phone waited for the answer to `packet` while reading
    // whatever came before it; nothing when none came within `limit`.
    std::optional<std::chrono::milliseconds> answerTime(WSPacket packet, std::chrono::milliseconds limit) {
        // The answer is recognised by the request's own id, searched for in the raw text. Flood
        // messages that were queued ahead of it are thus passed over without being decoded, and
        // they are lost to any later `readOutput`.
        const std::string idField = "\"id\":\"" + std::string(packet.id()) + "\"";
        auto asked = std::chrono::steady_clock::now();
        phone->sendPacket(packet);
        while (std::chrono::steady_clock::now() - asked < limit) {
            auto message = phone->read(limit);
            if (!message) return std::nullopt;
            if (message->data.find(idField) != std::string::npos)
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        }
        return std::nullopt;
    }

    std::optional<WSPacket> startServer(std::uint16_t port, bool flood) {
        // `-u` turns off Python's output buffering, so what the server prints reaches its pipe at
        // once. `path` is the absolute project directory, the same one the stop request names
        // later.
        std::string command = "python3 -u server.py " + std::to_string(port) + (flood ? " flood" : "");
        return testing::request(
            *phone,
            WSPacket(WSAction::devServerStart,
                     WSPacket::Payload{{"path", (daemon.home() / "project").string()}, {"command", command}}),
            scaled(20s));
    }

    // A small quarantine keeps freed memory from counting as the daemon's
    // own where the build checks addresses.
    testing::HeadlessDaemon daemon{{BEXIL_PROGRAM,
                                    BEXIL_STANDIN_PROGRAM,
                                    {{"PATH", "/usr/bin:/bin"}, {"ASAN_OPTIONS", "quarantine_size_mb=16"}},
                                    {}}};
    // Declared after `daemon`, so it is destroyed first: the connection goes before the process it
    // leads to.
    std::unique_ptr<testing::TlsWsClient> phone;
    std::int64_t idle = 0;
    std::int64_t peak = 0;
};

// Works in two halves for each pipe. First the phone reads nothing and the child must come to a
// standstill; then the phone reads and the output must flow again, with the daemon's memory
// bounded and other requests still answered.
TEST_F(ChildrenOverLanTest, AnEngineThatPrintsFlatOutIsPacedToItsPhoneAndEndsWithItsSession) {
    // Whichever pipe the engine prints to.
    std::ofstream(daemon.home() / "project" / "to-stderr.sh") << "exec yes >&2\n";
    struct Case {
        const char* command;
        const char* message;
    };
    // The message ends up as the command's argument: `yes y` floods stdout, `sh to-stderr.sh`
    // floods stderr. The script uses `exec`, so the shell is replaced by `yes` and both rounds can
    // look for a child of that name.
    for (auto c : {Case{"yes", "y"}, Case{"sh", "to-stderr.sh"}}) {
        SCOPED_TRACE(c.command);
        auto created = testing::request(*phone,
                                        WSPacket(WSAction::engineCreate, WSPacket::Payload{{"path", "~/project"},
                                                                                           {"engineType", "custom"},
                                                                                           {"command", c.command},
                                                                                           {"message", c.message}}),
                                        scaled(20s));
        ASSERT_TRUE(created && created->action() == WSAction::engineCreate && created->value("sessionId"))
            << daemon.logs();
        std::string id(*created->value("sessionId"));
        std::vector<int> yes;
        // The lambda refills `yes` at each poll, so after success it holds the pids of the poll
        // that found them. The later checks compare against this same list.
        ASSERT_TRUE(testing::eventually([&] { return !(yes = childrenNamed(daemon.pid(), "yes")).empty(); },
                                        scaled(10s), 20ms));

        // While the phone reads nothing, what the child has written stops
        // growing: it waits on its pipe, and the phone is not cut off.
        std::int64_t last = -1;
        // Two polls 200 ms apart must agree. `last` starts at -1 so the first poll cannot pass,
        // and `now > 0` keeps a child that has yet to write from passing as one that is blocked.
        // Polls of 0, 200000, 200000 succeed at the third.
        EXPECT_TRUE(testing::eventually(
            [&] {
                auto now = testing::bytesWritten(yes.front());
                bool still = now == last && now > 0;
                last = now;
                return still;
            },
            scaled(20s), 200ms))
            << "the child is read as fast as it writes";
        // Standing still is not enough: a daemon that buffered hundreds of megabytes before it
        // stopped reading would also pass the check above. `last` is the count at which the child
        // stood still.
        EXPECT_LT(last, std::int64_t(64 * kMiB));

        // Four times what the daemon lets a child print ahead of the phone,
        // and as much again.
        peak = idle = testing::residentBytes(daemon.pid());
        // Each call has its own 60 s, while `peak` carries on through both, so the bound below
        // covers the full 16 MiB.
        EXPECT_GE(readOutput("engine:output", 8 * kMiB, scaled(60s)), 8 * kMiB) << daemon.logs();
        EXPECT_GE(readOutput("engine:output", 8 * kMiB, scaled(60s)), 8 * kMiB) << daemon.logs();
        EXPECT_LT(peak - idle, kMemoryBound) << "idle " << idle << ", peak " << peak;
        // Compares pids, not just the number of processes, so a child that died and was started
        // anew would fail here too.
        ASSERT_EQ(childrenNamed(daemon.pid(), "yes"), yes) << "the engine's child runs on";

        // Asked while the flood is still running: the answer has to get past the output already on
        // its way to the phone.
        auto listed = answerTime(WSPacket(WSAction::workspaceList), scaled(1s));
        EXPECT_TRUE(listed) << "the phone's next request waited more than a second";

        // The answer to the close and the end of the process are checked apart, since the child
        // may take a moment longer to go than the reply. It must be gone before the next round,
        // which looks for `yes` again.
        auto closed =
            answerTime(WSPacket(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}, {"engineType", "custom"}}),
                       scaled(10s));
        EXPECT_TRUE(closed) << daemon.logs();
        EXPECT_TRUE(testing::eventually([&] { return processGone(yes.front()); }, scaled(5s), 20ms));
    }
}

// Each agent CLI that speaks a protocol, printing its answer flat out.
TEST_F(ChildrenOverLanTest, AnAgentThatAnswersFlatOutIsPacedToItsPhoneAndEndsWithItsSession) {
    // At 4000 characters a piece, 8 MiB takes about 2100 repeats, so the flood consists of many
    // middling messages and not a few huge ones.
    const std::string text(4000, 'y');
    // The brace depth matters: Boost.JSON turns a list made up of string-keyed pairs into an
    // object and any other list into an array. The extra level makes `steps` and `content` arrays
    // of objects; dropping it would change the shape of the scenario.
    const json::value claude = {
        {"steps",
         {{{"expect", {{"type", "user"}}}},
          {{"repeat", {{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}}}}}};
    // In this raw string `\n` is a JSON escape, so each delta ends in a newline once parsed.
    // `TEXT` is filled in by `withText`.
    const json::value codex = json::parse(R"({"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"id":"$last.id","result":{}}]},
        {"when":{"method":"thread/start"},"emit":[{"id":"$last.id","result":{"thread":{"id":"th-1"}}}]},
        {"when":{"method":"turn/start"},"emit":[{"id":"$last.id","result":{"turn":{"id":"tu-1"}}}],
         "then":[{"repeat":{"method":"item/agentMessage/delta","params":{"delta":"TEXT\n"}}}]}]})");
    // The flood hangs on `session/prompt`; the rules before it answer the requests that lead up to
    // it.
    const json::value gemini = json::parse(R"({"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"protocolVersion":1}}]},
        {"when":{"method":"authenticate"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
        {"when":{"method":"session/new"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"sessionId":"s-1"}}]},
        {"when":{"method":"session/set_mode"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
        {"when":{"method":"session/prompt"},"then":[{"repeat":{"jsonrpc":"2.0","method":"session/update",
          "params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk",
                                                "content":{"type":"text","text":"TEXT"}}}}}]}]})");
    // Searches from the start again after each replacement, which ends because `text` contains no
    // `TEXT` itself. It needs no JSON escaping either, so the result parses. The search is
    // case-sensitive and leaves the `"text"` keys and types alone.
    auto withText = [&](json::value scenario) {
        auto serialized = json::serialize(scenario);
        for (auto at = serialized.find("TEXT"); at != std::string::npos; at = serialized.find("TEXT"))
            serialized.replace(at, 4, text);
        return json::parse(serialized);
    };
    struct Case {
        const char* cli;
        json::value scenario;
        WSAction create, output, close;
    };
    // `claude` appears twice because it can be driven through the general engine actions and
    // through its own; the same scenario has to be paced on both routes.
    const Case cases[] = {
        {"claude", claude, WSAction::engineCreate, WSAction::engineOutput, WSAction::engineClose},
        {"claude", claude, WSAction::claudeCreate, WSAction::claudeOutput, WSAction::claudeClose},
        {"codex", withText(codex), WSAction::engineCreate, WSAction::engineOutput, WSAction::engineClose},
        {"gemini", withText(gemini), WSAction::engineCreate, WSAction::engineOutput, WSAction::engineClose},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cli) + " " + std::string(rawValue(c.create)));
        // The scenario lies beside the script under the same name, as in
        // `.local/bin/claude.scenario.json`. Both are written before the create request, and the
        // second `claude` round overwrites those of the first.
        auto cli = daemon.home() / ".local/bin" / c.cli;
        fs::create_directories(cli.parent_path());
        fs::copy_file(testing::FakeAgentHome::fakeScript(), cli, fs::copy_options::overwrite_existing);
        fs::permissions(cli, fs::perms::owner_all);
        std::ofstream(cli.string() + ".scenario.json") << json::serialize(c.scenario);

        // The two routes differ in how the prompt arrives: an engine gets "go" with its create
        // request, while the `claude` actions create the session first and need a separate
        // message, which needs the session id from the answer.
        const bool family = c.create == WSAction::claudeCreate;
        WSPacket::Payload create{{"path", (daemon.home() / "project").string()}, {"permissionMode", "dangerous"}};
        if (!family) create.insert({{"engineType", c.cli}, {"message", "go"}});
        auto created = testing::request(*phone, WSPacket(c.create, create), scaled(20s));
        ASSERT_TRUE(created && created->action() == c.create && created->value("sessionId")) << daemon.logs();
        std::string id(*created->value("sessionId"));
        if (family)
            phone->sendPacket(
                WSPacket(WSAction::claudeMessage, WSPacket::Payload{{"sessionId", id}, {"message", "go"}}));

        // Four times what the daemon lets a child print ahead of the phone,
        // and as much again: a phone that had been outrun would be cut off.
        peak = idle = testing::residentBytes(daemon.pid());
        const std::string output(rawValue(c.output));
        EXPECT_GE(readOutput(output, 8 * kMiB, scaled(60s)), 8 * kMiB) << daemon.logs();
        EXPECT_GE(readOutput(output, 8 * kMiB, scaled(60s)), 8 * kMiB) << daemon.logs();
        EXPECT_LT(peak - idle, kMemoryBound) << "idle " << idle << ", peak " << peak;
        // Matches on the script's full path in the command line. Exactly one match also shows that
        // the agent of an earlier round with the same path is gone, so `running.front()` is this
        // round's process.
        std::vector<int> running;
        for (int pid : testing::descendantsOf(daemon.pid()))
            if (readFile("/proc/" + std::to_string(pid) + "/cmdline").find(cli.string()) != std::string::npos)
                running.push_back(pid);
        ASSERT_EQ(running.size(), 1u) << "the agent runs on";

        auto listed = answerTime(WSPacket(WSAction::workspaceList), scaled(1s));
        EXPECT_TRUE(listed) << "the phone's next request waited more than a second";
        WSPacket::Payload close{{"sessionId", id}};
        if (!family) close.insert({"engineType", c.cli});
        EXPECT_TRUE(answerTime(WSPacket(c.close, close), scaled(10s))) << daemon.logs();
        EXPECT_TRUE(testing::eventually([&] { return processGone(running.front()); }, scaled(5s), 20ms));
    }
}

// The opposite rule to the engines': here the server must not be held up, although the phone is
// not reading. Progress is therefore measured by what the server has written, not by what the
// phone receives.
TEST_F(ChildrenOverLanTest, ADevServerThatPrintsFlatOutIsAnsweredAndLeavesTheDaemonAtHand) {
    auto started = startServer(freePort(), true);
    ASSERT_TRUE(started) << daemon.logs();
    EXPECT_EQ(started->value("status"), "ready") << started->encode();
    auto servers = childrenNamed(daemon.pid(), "python3");
    ASSERT_EQ(servers.size(), 1u);
    const int server = servers.front();

    // The daemon reads on: the server writes 8 MiB, and more.
    const auto first = bytesWritten(server);
    // The count is the starting point for the difference below, so a negative reading has to stop
    // the test.
    ASSERT_GE(first, 0);
    EXPECT_TRUE(testing::eventually(
        [&] {
            // Nothing calls `readOutput` here, so the poll itself samples the memory, every 100 ms
            // or so. `idle` is still the value from `SetUp`, which means the start of the server
            // counts towards the growth as well.
            sampleMemory();
            return bytesWritten(server) - first >= static_cast<std::int64_t>(16 * kMiB);
        },
        scaled(60s), 100ms))
        << daemon.logs();
    EXPECT_LT(peak - idle, kMemoryBound) << "idle " << idle << ", peak " << peak;

    auto listed = answerTime(WSPacket(WSAction::workspaceList), scaled(1s));
    EXPECT_TRUE(listed) << "the phone's next request waited more than a second";

    auto stopped = testing::request(
        *phone, WSPacket(WSAction::devServerStop, WSPacket::Payload{{"path", (daemon.home() / "project").string()}}),
        scaled(10s));
    EXPECT_TRUE(stopped) << daemon.logs();
    EXPECT_TRUE(testing::eventually([&] { return processGone(server); }, scaled(5s), 20ms));
}

// Starts children by three routes, a terminal, a dev server and an engine, and notes their pids
// before the daemon is told to quit.
TEST_F(ChildrenOverLanTest, AQuitEndsEveryChildTheDaemonStarted) {
    auto shell =
        testing::request(*phone, WSPacket(WSAction::terminalCreate, WSPacket::Payload{{"path", "~"}}), scaled(10s));
    ASSERT_TRUE(shell && shell->value("sessionId")) << daemon.logs();
    // One `sleep` in the background and one in the foreground, so the shell has both kinds of job
    // when the quit comes. With the engine's `sleep 303` that makes the three awaited below, and
    // the differing numbers tell them apart in a failure message.
    phone->sendPacket(WSPacket(
        WSAction::terminalInput,
        WSPacket::Payload{{"sessionId", std::string(*shell->value("sessionId"))}, {"input", "sleep 302 & sleep 301"}}));
    auto server = startServer(freePort(), false);
    ASSERT_TRUE(server && server->value("status") == "ready") << daemon.logs();
    auto engine = testing::request(
        *phone,
        WSPacket(WSAction::engineCreate,
                 WSPacket::Payload{
                     {"path", "~/project"}, {"engineType", "custom"}, {"command", "sleep"}, {"message", "303"}}),
        scaled(20s));
    ASSERT_TRUE(engine && engine->action() == WSAction::engineCreate) << daemon.logs();
    ASSERT_TRUE(testing::eventually([&] { return childrenNamed(daemon.pid(), "sleep").size() == 3; }, scaled(10s)))
        << daemon.logs();
    // Must be taken while the daemon lives: once it is gone its children get another parent and
    // can no longer be found as its descendants.
    auto started = testing::descendantsOf(daemon.pid());

    ASSERT_TRUE(daemon.program().signal(ProcessSignal::terminate));
    ASSERT_TRUE(daemon.program().waitForExit(scaled(15s)));
    // Read at once: whatever were left would now be init's.
    for (const auto& process : testing::processTable()) {
        // A zombie has already ended and merely waits to be reaped, so it does not count as left
        // running. Pids outside `started` belong to other processes on the machine.
        if (!started.count(process.pid) || process.state == "Z") continue;
        ADD_FAILURE() << "left running: " << readFile("/proc/" + std::to_string(process.pid) + "/cmdline")
                      << " (parent " << process.parent << ")";
    }
}

// The first phone stays connected but unread throughout, so the second has to get its prompt while
// the first one's output is still stuck.
TEST_F(ChildrenOverLanTest, APhoneThatStopsReadingHoldsNoShellFromAnother) {
    auto shell =
        testing::request(*phone, WSPacket(WSAction::terminalCreate, WSPacket::Payload{{"path", "~"}}), scaled(10s));
    ASSERT_TRUE(shell && shell->value("sessionId")) << daemon.logs();
    std::string id(*shell->value("sessionId"));
    // From here on this phone reads nothing more.
    phone->sendPacket(WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", id}, {"input", "yes"}}));
    ASSERT_TRUE(testing::eventually([&] { return childrenNamed(daemon.pid(), "yes").size() == 1; }, scaled(10s)));
    const int yes = childrenNamed(daemon.pid(), "yes").front();
    // The output fills what the phone's socket takes, then the shell's
    // window: `yes` waits on its pipe.
    std::int64_t last = -1;
    // An `ASSERT`, because the rest means something only once the shell is really blocked: two
    // equal counts 500 ms apart show it.
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto now = bytesWritten(yes);
            bool still = now == last;
            last = now;
            return still;
        },
        scaled(30s), 500ms));

    // Another phone takes the shell over: it is the one that spoke last.
    auto other = daemon.lanPhone();
    auto asked = std::chrono::steady_clock::now();
    other->sendPacket(WSPacket(WSAction::terminalInterrupt, WSPacket::Payload{{"sessionId", id}}));
    bool prompt = false;
    while (!prompt && std::chrono::steady_clock::now() - asked < scaled(3s)) {
        auto message = other->read(scaled(3s));
        if (!message) break;
        // The cheap look at the head comes first, so output packets are not decoded. The session
        // id is compared as well, so that a prompt from another shell would not end the loop.
        prompt = hasAction(message->data, "terminal:prompt_ready") &&
                 WSPacket::decode(message->data).value("sessionId") == id;
    }
    EXPECT_TRUE(prompt) << "the other phone got no prompt within 3 s";
    // Not implied by the loop: a read begun at 2.9 s may bring the prompt at 3.4 s, which sets
    // `prompt` but is too late.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(3s));
}

}  // namespace
}  // namespace bexil
