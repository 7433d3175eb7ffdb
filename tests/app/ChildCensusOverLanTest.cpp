// The census of the paths where a child or the outside decides how much
// comes: every action the real program routes is either a row here, flooded
// against `bexil --headless` as a real process and checked for what the user
// gets, or named as one that starts no child and answers with data of its
// own size. A new action that starts a child fails here until it has a row.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "app/DaemonComposition.hpp"
#include "daemon/core/DaemonManager.hpp"
#include "daemon/core/PacketRouter.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "platform/SimpleSpawn.hpp"
#include "shared/util/Base64.hpp"
#include "support/FloodingDevServer.hpp"
#include "support/Eventually.hpp"
#include "support/FakeMobileTools.hpp"
#include "support/HeadlessChromium.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/LoopbackFiles.hpp"
#include "support/ManualClock.hpp"
#include "support/ProcessTable.hpp"
#include "support/RunningProgram.hpp"
#include "support/TempFolder.hpp"
#include "support/SudoUser.hpp"
#include "support/TlsWsClient.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::scaled;

constexpr std::size_t kMiB = 1024 * 1024;
// What a flood may add to the daemon's memory over idle, with the
// sanitizer's quarantine off so that freed memory does not count.
constexpr std::int64_t kMemoryBound = 256 * kMiB;
// What the phone decodes.
constexpr std::size_t kPhoneLimit = WSPacket::kMaxBytes;

// The machine of the daemon under test, which a wizard's project is made on.
std::string machineOfTheDaemon;
// The password of the throwaway user the daemon runs as, where it does.
std::string sudoPassword;

// A census row: the packet that starts the path, the program it floods
// with, and the packet that ends it (none: it ends by itself).
struct Row {
    WSAction action;
    std::string program;
    std::function<WSPacket(const fs::path& home)> start;
    std::function<std::optional<WSPacket>(const fs::path& home, const WSPacket& answer)> close;
    // What of the flood must have reached the phone.
    std::size_t floodBytes = 8 * kMiB;
    // Sent once the start is answered, where the flood needs a second step
    // (a command typed into a new shell).
    std::function<std::optional<WSPacket>(const WSPacket& answer)> then = nullptr;
    // Whether the flood is the phone's (its output is sent on) or only
    // read by the daemon, and then counted at the child's end of the pipe.
    bool floodsThePhone = true;
    // Lays out what the outside decides (a huge file, tree or repository)
    // before idle is measured.
    std::function<void(const fs::path& home, testing::TlsWsClient& phone)> prepare = nullptr;
    // How many of the start are sent at once.
    int requests = 1;
    // What the user must find in the answer.
    std::function<void(const WSPacket& answer)> expect = nullptr;
    // The answer's action, where it is sent with an id of its own.
    std::optional<WSAction> answeredBy = std::nullopt;
    // A question the daemon asks on the way (a password), on whichever
    // phone spoke last, and what the user answers there with its key.
    std::optional<WSAction> prompt = std::nullopt;
    // `asked`: how many came before this one.
    std::function<WSPacket(const WSPacket& prompt, const E2ECrypto& key, int asked)> answerPrompt = nullptr;
    // The size of a private X server the daemon is shown, covered in
    // noise that no picture of it compresses (none: no display).
    std::string screen = {};
    // Runs the daemon as a throwaway user whose sudo asks for its password
    // (the test must be root), instead of as root, whose sudo asks nothing.
    bool asSudoUser = false;
};

// A row is named by its action in the test's name and its failures.
void PrintTo(const Row& row, std::ostream* os) { *os << rawValue(row.action); }

// Makes ~/`name` a workspace: set up, then started.
void registerWorkspace(testing::TlsWsClient& phone, const std::string& name) {
    auto created = testing::request(
        phone, WSPacket(WSAction::workspaceCreate, WSPacket::Payload{{"name", name}, {"path", "~/" + name}}),
        scaled(30s));
    ASSERT_TRUE(created && created->action() == WSAction::workspaceCreate);
    auto started = testing::request(
        phone, WSPacket(WSAction::workspaceStart, WSPacket::Payload{{"path", "~/" + name}, {"devCommand", "true"}}),
        scaled(30s));
    ASSERT_TRUE(started && started->value("status") == "running") << (started ? started->encode() : "");
}

// A text file of 64 MiB in the workspace ~/big.
void hugeFile(const fs::path& home, testing::TlsWsClient& phone) {
    fs::create_directories(home / "big");
    std::ofstream file(home / "big" / "huge.txt");
    const std::string line(99, 'r');
    for (std::size_t i = 0; i < 64 * kMiB / 100; ++i) file << line << '\n';
    file.close();
    registerWorkspace(phone, "big");
}

// A workspace ~/big of 60,000 files in 300 folders, and one chain of 400
// nested folders.
void hugeTree(const fs::path& home, testing::TlsWsClient& phone) {
    for (int folder = 0; folder < 300; ++folder) {
        auto at = home / "big" / ("folder-with-a-long-name-" + std::to_string(folder));
        fs::create_directories(at);
        for (int file = 0; file < 200; ++file) std::ofstream(at / ("file-with-a-long-name-" + std::to_string(file)));
    }
    fs::path deep = home / "big";
    for (int level = 0; level < 400; ++level) deep /= "d";
    fs::create_directories(deep);
    registerWorkspace(phone, "big");
}

// A folder ~/big of 60,000 files in 300 folders, every name 200 characters
// long, so that a line about each file is long.
void longNamedTree(const fs::path& home, testing::TlsWsClient&) {
    const std::string longName(190, 'n');
    for (int folder = 0; folder < 300; ++folder) {
        auto at = home / "big" / (longName + "-" + std::to_string(folder));
        fs::create_directories(at);
        for (int file = 0; file < 200; ++file) std::ofstream(at / (longName + "-" + std::to_string(file)));
    }
}

// A repository ~/big whose one file of 16 MiB is rewritten whole, whose
// last commit says 4 MiB and which has 30,000 branches.
void hugeRepository(const fs::path& home, testing::TlsWsClient& phone) {
    auto repo = home / "big";
    fs::create_directories(repo);
    auto git = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {"-C", repo.string(), "-c", "user.name=Census", "-c", "user.email=census@example.com"});
        auto result =
            testing::RunningProgram::run("/usr/bin/git", arguments, {{"PATH", "/usr/bin:/bin"}}, {}, scaled(60s));
        ASSERT_TRUE(result.status && result.status->code == 0) << result.errorText;
    };
    auto write = [&](const fs::path& path, char fill, std::size_t bytes) {
        std::ofstream file(path);
        const std::string line(79, fill);
        for (std::size_t i = 0; i < bytes / 80; ++i) file << line << '\n';
    };
    write(repo / "big.txt", 'a', 16 * kMiB);
    git({"init", "-q"});
    git({"add", "-A"});
    write(repo / "message.txt", 'm', 4 * kMiB);
    git({"commit", "-q", "-F", "message.txt"});
    fs::remove(repo / "message.txt");
    write(repo / "big.txt", 'b', 16 * kMiB);
    auto head = testing::RunningProgram::run("/usr/bin/git", {"-C", repo.string(), "rev-parse", "HEAD"},
                                             {{"PATH", "/usr/bin:/bin"}}, {}, scaled(30s));
    ASSERT_TRUE(head.status && head.status->code == 0 && !head.lines.empty()) << head.errorText;
    const std::string sha = head.lines.front();
    std::ofstream refs(repo / ".git" / "packed-refs");
    for (int branch = 0; branch < 30000; ++branch)
        refs << sha << " refs/heads/a-branch-with-a-rather-long-name-" << branch << '\n';
    refs.close();
    registerWorkspace(phone, "big");
}

// Answers every GET with a body of 256 MiB, sent as fast as it is read.
const char* kHugeBodyServer = R"(
import http.server, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header('Content-Length', str(256 << 20)); self.end_headers()
        chunk = b'z' * (1 << 20)
        try:
            for _ in range(256): self.wfile.write(chunk)
        except OSError: pass
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer): daemon_threads = True
S(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

// The test's own loopback server of huge answers, started once; its port.
std::uint16_t hugeBodyServer() {
    static const std::uint16_t port = testing::freePort();
    static const auto server = [] {
        auto started = std::make_unique<testing::RunningProgram>(
            "/usr/bin/python3", std::vector<std::string>{"-c", kHugeBodyServer, std::to_string(port)},
            testing::RunningProgram::inheritedVariables());
        // Listening once a connection is taken.
        EXPECT_TRUE(testing::eventually(
            [] {
                boost::asio::io_context io;
                boost::asio::ip::tcp::socket socket(io);
                boost::system::error_code error;
                socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
                return !error;
            },
            scaled(10s), 20ms));
        return started;
    }();
    return port;
}

std::string hugeBodyUrl() { return "http://127.0.0.1:" + std::to_string(hugeBodyServer()) + "/"; }

// 300 processes of the test's own, each with a 4,000-character name, so
// that the process table is larger than a packet; they end with the test.
void crowdedProcessTable(const fs::path&, testing::TlsWsClient&) {
    static const auto crowd = [] {
        auto started = std::make_unique<testing::RunningProgram>(
            "/bin/bash",
            std::vector<std::string>{"-c",
                                     "name=$(printf 'x%.0s' {1..4000}); for i in {1..300}; do "
                                     "(exec -a \"$name\" sleep 600) & done; echo started; wait"},
            testing::RunningProgram::inheritedVariables());
        EXPECT_TRUE(started->waitForLine("started", scaled(30s)).has_value());
        return started;
    }();
}

// A ~/.claude.json naming 10,000 MCP servers, each with a command line of
// 1,000 characters.
void crowdedMcpSettings(const fs::path& home, testing::TlsWsClient&) {
    std::ofstream file(home / ".claude.json");
    const std::string argument(1000, 'a');
    file << "{\"mcpServers\":{";
    for (int server = 0; server < 10000; ++server)
        file << (server ? "," : "") << "\"server-" << server << "\":{\"command\":\"npx\",\"args\":[\"" << argument
             << "\"]}";
    file << "}}";
}

// 5,000 repositories in ~/Projects, each with a long name and a long
// remote, laid out as git keeps them so that no git runs to make them.
void crowdedProjects(const fs::path& home, testing::TlsWsClient&) {
    const std::string longName(200, 'p');
    for (int repo = 0; repo < 5000; ++repo) {
        auto git = home / "Projects" / ("repo-" + std::to_string(repo) + "-" + longName) / ".git";
        fs::create_directories(git / "objects");
        fs::create_directories(git / "refs" / "heads");
        std::ofstream(git / "HEAD") << "ref: refs/heads/main\n";
        std::ofstream(git / "config") << "[core]\n\trepositoryformatversion = 0\n[remote \"origin\"]\n\turl = "
                                      << "https://example.com/" << longName << ".git\n";
    }
}

// 20,000 command files in ~/.claude/commands, each with a long name and a
// long description.
void crowdedCommands(const fs::path& home, testing::TlsWsClient&) {
    auto folder = home / ".claude" / "commands";
    fs::create_directories(folder);
    const std::string longName(150, 'c');
    const std::string description(2000, 'd');
    for (int command = 0; command < 20000; ++command)
        std::ofstream(folder / ("command-" + std::to_string(command) + "-" + longName + ".md"))
            << "---\ndescription: " << description << "\n---\nbody\n";
}

// A project ~/manifest whose package.json of about 14 MB names 10,000
// scripts with long commands.
void hugeManifest(const fs::path& home, testing::TlsWsClient&) {
    fs::create_directories(home / "manifest");
    std::ofstream file(home / "manifest" / "package.json");
    const std::string command(1400, 'x');
    file << R"({"name":"census","dependencies":{"react":"18.0.0"},"scripts":{"dev":"vite")";
    for (int script = 0; script < 10000; ++script) file << ",\"script-" << script << "\":\"" << command << "\"";
    file << "}}";
}

// A folder ~/many of 20,000 files with long names.
void crowdedFolder(const fs::path& home, testing::TlsWsClient&) {
    fs::create_directories(home / "many");
    const std::string longName(200, 'f');
    for (int file = 0; file < 20000; ++file)
        std::ofstream(home / "many" / ("file-" + std::to_string(file) + "-" + longName));
}

// 5,000 listening sockets of the test's own, held by one process working
// in ~/project; they end with the test.
void crowdedListeners(const fs::path& home, testing::TlsWsClient&) {
    static const auto crowd = [&home] {
        auto started = std::make_unique<testing::RunningProgram>(
            "/usr/bin/python3",
            std::vector<std::string>{
                "-c",
                "import os, resource, socket, sys, threading\n"
                "os.chdir(sys.argv[1])\n"
                "resource.setrlimit(resource.RLIMIT_NOFILE, (6000, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
                "held = []\n"
                "for _ in range(5000):\n"
                "    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1); held.append(s)\n"
                "print('started', flush=True)\n"
                "threading.Event().wait()\n",
                (home / "project").string()},
            testing::RunningProgram::inheritedVariables());
        EXPECT_TRUE(started->waitForLine("started", scaled(30s)).has_value());
        return started;
    }();
}

// A clone ~/big of a local remote whose next commit rewrites 20,000 files
// with long names, so that the pull's summary is larger than a packet.
void repositoryBehindItsRemote(const fs::path& home, testing::TlsWsClient& phone) {
    auto remote = home / "remote";
    fs::create_directories(remote);
    auto git = [&](const fs::path& at, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {"-C", at.string(), "-c", "user.name=Census", "-c", "user.email=census@example.com"});
        auto result =
            testing::RunningProgram::run("/usr/bin/git", arguments, {{"PATH", "/usr/bin:/bin"}}, {}, scaled(120s));
        ASSERT_TRUE(result.status && result.status->code == 0) << result.errorText;
    };
    auto write = [&](char fill) {
        const std::string longName(150, 'n');
        for (int file = 0; file < 20000; ++file)
            std::ofstream(remote / ("file-" + std::to_string(file) + "-" + longName)) << fill << '\n';
    };
    write('a');
    git(remote, {"init", "-q", "-b", "main"});
    git(remote, {"add", "-A"});
    git(remote, {"commit", "-q", "-m", "first"});
    git(home, {"clone", "-q", remote.string(), (home / "big").string()});
    write('b');
    git(remote, {"commit", "-q", "-a", "-m", "second"});
    registerWorkspace(phone, "big");
}

// A Claude CLI that answers one message with 64 MiB of assistant text
// flat out, then ends its turn and waits.
void floodingClaude(const fs::path& home, testing::TlsWsClient&) {
    auto claude = home / ".local" / "bin" / "claude";
    std::ofstream(claude) << "#!/usr/bin/python3\n"
                             "import json, sys\n"
                             "if sys.argv[1:2] == ['--version']: print('2.0.0 (Claude Code)'); sys.exit(0)\n"
                             "line = json.dumps({'type': 'assistant', 'message': {'content': [{'type': 'text', "
                             "'text': 'w' * 4000}]}})\n"
                             "for _ in range(16000): print(line)\n"
                             "print(json.dumps({'type': 'result', 'subtype': 'success', 'result': 'planned'}), "
                             "flush=True)\n"
                             "sys.stdin.read()\n";
}

// An OpenClaw CLI in ~/.local/bin whose gateway, on its fixed port, answers
// every chat with text deltas of 4,000 characters that never end.
void endlessOpenClaw(const fs::path& home, testing::TlsWsClient&) {
    auto openclaw = home / ".local" / "bin" / "openclaw";
    std::ofstream(openclaw) << R"(#!/usr/bin/python3
import http.server, json, os, socketserver, sys
if sys.argv[1:3] != ['gateway', 'start']: sys.exit(1)
event = ('data: ' + json.dumps({'choices': [{'delta': {'content': 'o' * 4000}}]}) + '\n\n').encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers(); self.wfile.write(b'ok')
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        self.send_response(200); self.send_header('Content-Type', 'text/event-stream'); self.end_headers()
        # Plain writes, which the process's counters see.
        try:
            while True:
                left = memoryview(event)
                while left: left = left[os.write(self.connection.fileno(), left):]
        except OSError: pass
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
S(('127.0.0.1', 18789), H).serve_forever()
)";
    fs::permissions(openclaw, fs::perms::owner_all);
}

// The whole display streamed, up to its first frame.
void streamingTheDisplay(const fs::path&, testing::TlsWsClient& phone) {
    auto started = testing::request(
        phone,
        WSPacket(WSAction::streamStart, WSPacket::Payload{{"workspaceType", "openclaw"}, {"ip", "192.168.1.20"}}),
        scaled(30s));
    ASSERT_TRUE(started && started->value("fullscreen") == "true") << (started ? started->encode() : "");
    for (auto until = std::chrono::steady_clock::now() + scaled(30s); std::chrono::steady_clock::now() < until;) {
        auto message = phone.read(scaled(5s));
        if (message && message->binary) return;
    }
    FAIL() << "no frame of the display";
}

// The user's headless Chromium, which the daemon drives through its
// DevTools channel; it ends with the row.
std::unique_ptr<testing::RunningProgram> browserOfTheRow;

// Chromium with the user's profile, holding ten tabs whose addresses are
// 120,000 characters long and whose titles 4,000, so that their list is
// larger than a packet.
void browserWithHugeTabs(const fs::path& home, testing::TlsWsClient&) {
    auto chromium = findOnPath("chromium");
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    auto profile = home / ".config" / "chromium";
    fs::create_directories(profile);
    fs::create_directories(home / "pages");
    auto arguments = testing::headlessChromiumArguments(profile);
    arguments.push_back("about:blank");
    browserOfTheRow = testing::startChromium(*chromium, std::move(arguments), home);
    std::uint16_t port = 0;
    ASSERT_TRUE(testing::eventually([&] { return (port = testing::devToolsPort(profile)) != 0; }, scaled(30s), 100ms));
    // Headless Chromium opens one page from its command line; the others
    // through its DevTools channel.
    testing::LoopbackHttpClient devTools(port);
    for (int tab = 0; tab < 10; ++tab) {
        auto page = home / "pages" / ("tab-" + std::to_string(tab) + ".html");
        std::ofstream(page) << "<html><head><title>" << tab << std::string(4000, 't') << "</title></head></html>";
        ASSERT_EQ(devTools.send("PUT", "/json/new?file://" + page.string() + "%23" + std::string(120000, 'u')).status,
                  200);
    }
}

// A row whose answer is the outside-sized data itself, asked for at once
// by `requests` of the start.
Row answerRow(WSAction action, WSPacket::Payload payload,
              std::function<void(const fs::path&, testing::TlsWsClient&)> prepare, int requests,
              std::function<void(const WSPacket&)> expect) {
    Row row{action, "",
            [action, payload](const fs::path&) {
                auto asked = payload;
                // A request to the test's own server of huge answers.
                if (action == WSAction::httpRequest || action == WSAction::proxyRequest) asked["url"] = hugeBodyUrl();
                return WSPacket(action, asked);
            },
            nullptr, 0};
    row.prepare = std::move(prepare);
    row.requests = requests;
    row.expect = std::move(expect);
    return row;
}

// An answer whose one check is that it is the action expected.
std::function<void(const WSPacket&)> answeredWith(WSAction expected) {
    return
        [expected](const WSPacket& answer) { EXPECT_EQ(answer.action(), expected) << answer.encode().substr(0, 300); };
}

std::optional<std::string> sessionOf(const WSPacket& answer) {
    if (auto id = answer.value("sessionId")) return std::string(*id);
    return std::nullopt;
}

// Twelve allow-listed commands at once, each printing a line of some 500
// characters for every file of a tree of 60,000; the user answers every
// password question where it is asked. As a user whose sudo checks the
// password, the first answer is wrong: that request alone is refused.
Row sudoRow(bool asSudoUser) {
    auto row = answerRow(WSAction::sudoRequest, {}, longNamedTree, 12, [](const WSPacket& answer) {
        if (answer.action() == WSAction::error) {
            EXPECT_EQ(answer.value("message"), "Sudo failed: Authentication failed \xE2\x80\x94 wrong password")
                << answer.encode().substr(0, 300);
            return;
        }
        EXPECT_EQ(answer.action(), WSAction::sudoResult) << answer.encode().substr(0, 300);
        EXPECT_EQ(answer.value("status"), "success") << answer.encode().substr(0, 300);
        EXPECT_NE(answer.value("output").value_or("").find("mode of "), std::string::npos)
            << answer.encode().substr(0, 300);
    });
    row.start = [](const fs::path& home) {
        return WSPacket(WSAction::sudoRequest,
                        WSPacket::Payload{{"command", "chmod -R -v 755 " + (home / "big").string()}});
    };
    row.prompt = WSAction::sudoRequest;
    row.answerPrompt = [asSudoUser](const WSPacket& prompt, const E2ECrypto& key, int asked) {
        std::string password = asSudoUser ? (asked == 0 ? "wrong" : sudoPassword) : "census";
        return WSPacket(WSAction::sudoResponse, WSPacket::Payload{{"encryptedPassword", *key.encryptString(password)}},
                        prompt.id());
    };
    row.asSudoUser = asSudoUser;
    return row;
}

// `action` with `payload` for the session the start's answer names; none
// without one.
std::optional<WSPacket> toSessionOf(const WSPacket& answer, WSAction action, WSPacket::Payload payload = {}) {
    auto id = sessionOf(answer);
    if (!id) return std::nullopt;
    payload["sessionId"] = *id;
    return WSPacket(action, std::move(payload));
}

// A row's close: `action` for the session its start made.
auto closesSession(WSAction action) {
    return [action](const fs::path&, const WSPacket& answer) { return toSessionOf(answer, action); };
}

// A row's second step: `action` with `payload` in the session its start made.
auto thenInSession(WSAction action, WSPacket::Payload payload) {
    return [action, payload](const WSPacket& answer) { return toSessionOf(answer, action, payload); };
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {WSAction::workspaceStart, "yes",
         [](const fs::path& home) {
             return WSPacket(WSAction::workspaceStart, WSPacket::Payload{{"path", (home / "project").string()},
                                                                         {"devCommand", "yes census-workspace"}});
         },
         closesSession(WSAction::workspaceStop)},
        {WSAction::engineCreate, "yes",
         [](const fs::path&) {
             return WSPacket(WSAction::engineCreate, WSPacket::Payload{{"path", "~/project"},
                                                                       {"engineType", "custom"},
                                                                       {"command", "yes"},
                                                                       {"message", "census-engine"}});
         },
         closesSession(WSAction::engineClose)},
        // Created with no prompt, the engine starts its CLI with the
        // message that follows.
        {WSAction::engineMessage, "yes",
         [](const fs::path&) {
             return WSPacket(WSAction::engineCreate,
                             WSPacket::Payload{{"path", "~/project"}, {"engineType", "custom"}, {"command", "yes"}});
         },
         closesSession(WSAction::engineClose), 8 * kMiB,
         thenInSession(WSAction::engineMessage, {{"message", "census-message"}})},
        {WSAction::terminalCreate, "yes",
         [](const fs::path&) {
             return WSPacket(WSAction::terminalCreate, WSPacket::Payload{{"path", "~/project"}});
         },
         closesSession(WSAction::terminalClose), 8 * kMiB,
         thenInSession(WSAction::terminalInput, {{"input", "yes census"}})},
        {WSAction::claudeCreate, "yes",
         [](const fs::path& home) {
             return WSPacket(WSAction::claudeCreate,
                             WSPacket::Payload{{"path", (home / "project").string()}, {"permissionMode", "safe"}});
         },
         closesSession(WSAction::claudeClose), 8 * kMiB,
         thenInSession(WSAction::claudeMessage, {{"message", "census"}})},
        {WSAction::devServerStart, "python3",
         [](const fs::path& home) {
             return WSPacket(WSAction::devServerStart,
                             WSPacket::Payload{{"path", (home / "project").string()},
                                               {"command", "python3 -u server.py " +
                                                               std::to_string(testing::freePort()) + " flood"}});
         },
         [](const fs::path& home, const WSPacket&) -> std::optional<WSPacket> {
             return WSPacket(WSAction::devServerStop, WSPacket::Payload{{"path", (home / "project").string()}});
         },
         16 * kMiB, nullptr, false},
        {WSAction::workspaceCreate, "",
         [](const fs::path& home) {
             return WSPacket(WSAction::workspaceCreate,
                             WSPacket::Payload{{"name", "noisy"}, {"path", (home / "noisy").string()}});
         },
         nullptr, 0},
        sudoRow(false),
        sudoRow(true),
        [] {
            // The gateway's answer never ends, and no packet stops it: the
            // flood's first piece stands for the answer, and the gateway
            // ends with the daemon.
            Row row{WSAction::openclawMessage, "openclaw",
                    [](const fs::path&) {
                        return WSPacket(WSAction::openclawMessage, WSPacket::Payload{{"message", "census"}});
                    },
                    nullptr};
            row.prepare = endlessOpenClaw;
            row.answeredBy = WSAction::openclawOutput;
            return row;
        }(),
        [] {
            // Frames of a display of noise, none larger than the phone takes.
            auto row = answerRow(WSAction::streamStart, {{"workspaceType", "openclaw"}, {"ip", "192.168.1.20"}},
                                 nullptr, 1, [](const WSPacket& answer) {
                                     EXPECT_EQ(answer.value("fullscreen"), "true") << answer.encode().substr(0, 300);
                                 });
            row.floodBytes = 4 * kMiB;
            row.screen = "1920x1080";
            return row;
        }(),
        [] {
            // Twelve pictures at once of a 4K display of noise while it is
            // streamed: each is a whole JPEG in one packet.
            auto row = answerRow(WSAction::screenshotRequest, {}, streamingTheDisplay, 12, [](const WSPacket& answer) {
                EXPECT_EQ(answer.action(), WSAction::screenshotResult) << answer.encode().substr(0, 300);
                EXPECT_FALSE(answer.value("truncated")) << answer.encode().substr(0, 300);
                auto jpeg = base64Decode(answer.value("data").value_or(""));
                ASSERT_TRUE(jpeg && jpeg->size() > 4) << answer.encode().substr(0, 300);
                EXPECT_EQ((*jpeg)[0], 0xff);
                EXPECT_EQ((*jpeg)[1], 0xd8);
                EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xff);
                EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xd9) << "the picture is cut";
            });
            row.screen = "3840x2160";
            return row;
        }(),
        answerRow(WSAction::browserTabList, {}, browserWithHugeTabs, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.action(), WSAction::browserTabListResult) << answer.encode().substr(0, 300);
                      EXPECT_EQ(answer.value("tabs").value_or("").rfind("1||", 0), 0u)
                          << answer.encode().substr(0, 300);
                      // As many as fit, and the cut said.
                      EXPECT_GT(answer.value("tabs").value_or("").size(), 500000u);
                      EXPECT_EQ(answer.value("truncated"), "true");
                  }),
        // Twelve addresses of 100,000 characters at once, each opened with
        // the desktop's own opener.
        answerRow(WSAction::browserOpenUrl, {{"url", "http://127.0.0.1:9/" + std::string(100000, 'o')}}, nullptr, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.value("status"), "opened") << answer.encode().substr(0, 300);
                      EXPECT_EQ(answer.value("url").value_or("").size(), 100019u);
                  }),
        answerRow(WSAction::fileRead, {{"path", "~/big"}, {"file", "huge.txt"}}, hugeFile, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
                      EXPECT_GT(answer.value("content").value_or("").size(), 1000u);
                  }),
        answerRow(WSAction::fileTree, {{"path", "~/big"}}, hugeTree, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
                      EXPECT_EQ(answer.value("truncated"), "true");
                  }),
        answerRow(WSAction::httpRequest, {{"method", "GET"}}, nullptr, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.value("error"), "The server's answer is too large.")
                          << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::proxyRequest, {{"method", "GET"}, {"requestId", "census"}}, nullptr, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.value("error"), "The server's answer is too large.")
                          << answer.encode().substr(0, 300);
                  }),
        [] {
            // A probe of the test's own server of huge answers decides on its head.
            Row row{WSAction::mcpHealthCheck, "",
                    [](const fs::path&) {
                        return WSPacket(
                            WSAction::mcpHealthCheck,
                            WSPacket::Payload{{"name", "census"}, {"type", "http"}, {"command", hugeBodyUrl()}});
                    },
                    nullptr, 0};
            row.requests = 12;
            row.expect = [](const WSPacket& answer) {
                EXPECT_EQ(answer.action(), WSAction::mcpHealthResult) << answer.encode().substr(0, 300);
                EXPECT_EQ(answer.value("status"), "healthy") << answer.encode().substr(0, 300);
            };
            return row;
        }(),
        answerRow(WSAction::processList, {}, crowdedProcessTable, 12, answeredWith(WSAction::processListResult)),
        answerRow(WSAction::portsList, {}, crowdedProcessTable, 12, answeredWith(WSAction::portsListResult)),
        answerRow(WSAction::mcpList, {}, crowdedMcpSettings, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.action(), WSAction::mcpListResult) << answer.encode().substr(0, 300);
                      EXPECT_NE(answer.encode().find("server-0"), std::string::npos) << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::gitDiff, {{"path", "~/big"}}, hugeRepository, 4,
                  [](const WSPacket& answer) {
                      EXPECT_GT(answer.value("diff").value_or("").size(), 10000u) << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::gitFileDiff, {{"path", "~/big"}, {"file", "big.txt"}}, hugeRepository, 4,
                  [](const WSPacket& answer) {
                      EXPECT_GT(answer.value("diff").value_or("").size(), 10000u) << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::gitHistory, {{"path", "~/big"}}, hugeRepository, 4,
                  [](const WSPacket& answer) {
                      // The one commit is shown, its subject cut with a mark.
                      auto commits = answer.value("commits").value_or("[]");
                      EXPECT_NE(commits.find("mmm..\""), std::string::npos) << answer.encode().substr(0, 300);
                      EXPECT_LT(commits.size(), 2000u);
                  }),
        answerRow(WSAction::gitBranches, {{"path", "~/big"}}, hugeRepository, 4,
                  [](const WSPacket& answer) {
                      EXPECT_NE(answer.value("branches").value_or("").find("a-branch-with-a-rather-long-name-0"),
                                std::string::npos)
                          << answer.encode().substr(0, 300);
                  }),
        answerRow(
            WSAction::gitCheckpoint, {{"path", "~/big"}, {"message", "census"}},
            [](const fs::path& home, testing::TlsWsClient& phone) {
                std::ofstream(home / ".gitconfig") << "[user]\n\tname = Census\n\temail = census@example.com\n";
                hugeRepository(home, phone);
            },
            1,
            [](const WSPacket& answer) {
                EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
            }),
        answerRow(WSAction::gitStage, {{"path", "~/big"}}, hugeRepository, 1,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::gitDiscard, {{"path", "~/big"}}, hugeRepository, 1,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::gitCheckout, {{"path", "~/big"}, {"branch", "a-branch-with-a-rather-long-name-7"}},
                  hugeRepository, 1,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::gitRollback, {{"path", "~/big"}, {"target", "HEAD"}}, hugeRepository, 1,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::workspaceScanRepos, {}, crowdedProjects, 4,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.action(), WSAction::workspaceScanResult) << answer.encode().substr(0, 300);
                      EXPECT_NE(answer.value("repos").value_or("").find("repo-"), std::string::npos)
                          << answer.encode().substr(0, 300);
                  }),
        [] {
            // The commands are sent as news of their own, with an id of its own.
            auto row = answerRow(WSAction::slashCommandsRequest, {}, crowdedCommands, 1, [](const WSPacket& answer) {
                EXPECT_NE(answer.value("commands").value_or("").find("/command-"), std::string::npos)
                    << answer.encode().substr(0, 300);
            });
            row.answeredBy = WSAction::slashCommandsDetected;
            return row;
        }(),
        answerRow(WSAction::repoAnalyze, {{"path", "~/manifest"}}, hugeManifest, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.action(), WSAction::repoAnalysis) << answer.encode().substr(0, 300);
                      EXPECT_NE(answer.value("analysis").value_or("").find("script-"), std::string::npos)
                          << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::terminalComplete, {{"path", "~/many"}, {"partial", "file-"}}, crowdedFolder, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.action(), WSAction::terminalCompleteResult) << answer.encode().substr(0, 300);
                      EXPECT_NE(answer.value("completions").value_or("").find("file-"), std::string::npos)
                          << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::simulatorList, {}, nullptr, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.action(), WSAction::simulatorListResult) << answer.encode().substr(0, 300);
                      EXPECT_NE(answer.value("devices").value_or("").find("SIM-"), std::string::npos)
                          << answer.encode().substr(0, 300);
                  }),
        answerRow(
            WSAction::buildStart, {{"path", "~/App"}, {"scheme", "App"}, {"simulatorUDID", "NEW"}},
            [](const fs::path& home, testing::TlsWsClient&) {
                testing::FakeMobileTools::xcodeProject(home / "App", "App");
            },
            1, answeredWith(WSAction::buildComplete)),
        answerRow(WSAction::systemResources, {}, nullptr, 12, answeredWith(WSAction::systemResourcesResult)),
        answerRow(WSAction::permissionsStatusRequest, {}, nullptr, 12, answeredWith(WSAction::permissionsStatus)),
        answerRow(WSAction::proxyDetectPorts, {{"path", "~/project"}}, crowdedListeners, 12,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.action(), WSAction::proxyDetectPortsResult) << answer.encode().substr(0, 300);
                      EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
                      // The crowd's ports are listed, as many as fit.
                      EXPECT_GT(answer.value("ports").value_or("").size(), 100000u) << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::gitPull, {{"path", "~/big"}}, repositoryBehindItsRemote, 1,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.action(), WSAction::gitPullResult) << answer.encode().substr(0, 300);
                      EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
                      EXPECT_NE(answer.value("output").value_or("").find("-> origin/main"), std::string::npos)
                          << answer.encode().substr(0, 300);
                  }),
        answerRow(WSAction::wizardStart, {{"idea", "census"}, {"systemPrompt", "You plan."}, {"engineType", "claude"}},
                  floodingClaude, 1,
                  [](const WSPacket& answer) {
                      EXPECT_EQ(answer.action(), WSAction::wizardResponse) << answer.encode().substr(0, 300);
                      EXPECT_FALSE(answer.value("error")) << answer.encode().substr(0, 300);
                      EXPECT_GT(answer.value("response").value_or("").size(), 1000u) << answer.encode().substr(0, 300);
                  }),
        [] {
            // The project's agent answers its first prompt with 64 MiB.
            Row row{WSAction::wizardExecute, "claude",
                    [](const fs::path&) {
                        static int project = 0;
                        std::string name = "census" + std::to_string(++project);
                        boost::json::object config{{"projectName", name},
                                                   {"projectDescription", "a census"},
                                                   {"language", "TypeScript"},
                                                   {"framework", "Next.js"},
                                                   {"dependencies", boost::json::array{}},
                                                   {"stack", "web"},
                                                   {"suggestedPath", "~/code/" + name},
                                                   {"initialPrompt", "Build the census"}};
                        return WSPacket(WSAction::wizardExecute,
                                        WSPacket::Payload{{"config", boost::json::serialize(config)},
                                                          {"engineType", "claude"},
                                                          {"machineId", machineOfTheDaemon},
                                                          {"createGitHub", "false"}});
                    },
                    nullptr};
            row.prepare = floodingClaude;
            row.expect = [](const WSPacket& answer) {
                EXPECT_EQ(answer.action(), WSAction::wizardResult) << answer.encode().substr(0, 300);
                EXPECT_EQ(answer.value("success"), "true") << answer.encode().substr(0, 300);
            };
            return row;
        }(),
    };
    return table;
}

// Actions whose handler starts a child or answers with data whose size the
// outside decides, and whose row is still owed; each is covered elsewhere
// by a test of its own path.
const std::map<WSAction, std::string>& rowsOwed() {
    // Empty: every such action has its row.
    static const std::map<WSAction, std::string> owed{};
    return owed;
}

// Actions that start no child and answer with data of their own size.
const std::set<WSAction>& startsNoChild() {
    using enum WSAction;
    static const std::set<WSAction> none{
        workspaceList,
        workspaceStop,
        streamStop,
        remoteTap,
        remoteDoubleTap,
        remoteLongPress,
        remoteScroll,
        remoteDrag,
        remoteScrollStart,
        remoteScrollEnd,
        remotePinch,
        remotePinchStart,
        remotePinchEnd,
        remoteKeyboard,
        remoteButton,
        devServerStop,
        devServerStatus,
        browserBack,
        browserForward,
        browserRefresh,
        browserMobileViewport,
        browserDesktopViewport,
        browserTabSwitch,
        browserTabClose,
        terminalClose,
        terminalInterrupt,
        engineInterrupt,
        claudeClose,
        claudeUserResponse,
        openclawStatus,
        engineClose,
        engineUserResponse,
        relayNoClients,
        sudoResponse,
        systemDialogClickButton,
        ultracontextStatus,
        processKill,
        securityRotateSecret,
        e2eKeyExchange,
        ping,
    };
    return none;
}

TEST(ChildCensusTest, EveryActionTheProgramRoutesHasARowOrIsNamedAsStartingNoChild) {
    testing::TempFolder dir;
    testing::ManualClock clock;
    Runtime runtime(clock);
    DaemonEnvironment environment;
    environment.homeFolder = dir.path() / "home";
    environment.applicationSupport = dir.path() / "data";
    environment.computerName = "test-computer";
    auto program = DaemonComposition::makeDaemon(runtime, environment);
    const auto& routes = program->router().routes();
    std::set<WSAction> rowed;
    for (const auto& row : rows()) {
        rowed.insert(row.action);
        // A second step floods a path of its own (a command typed into
        // the new shell): what it sends counts as a row.
        if (row.then) {
            auto next = row.then(WSPacket(row.start({}).action(), WSPacket::Payload{{"sessionId", "census"}}));
            ASSERT_TRUE(next) << rawValue(row.action);
            rowed.insert(next->action());
        }
    }
    std::string missing;
    for (auto action : kAllWSActions) {
        auto reply = routes[action].reply;
        bool handled = reply == RouteReply::awaited || reply == RouteReply::immediate;
        int named = int(rowed.count(action)) + int(rowsOwed().count(action)) + int(startsNoChild().count(action));
        if (!handled) {
            EXPECT_EQ(named, 0) << rawValue(action) << " is not handled, yet named in the census";
            continue;
        }
        if (named == 0) missing += std::string(rawValue(action)) + " ";
        EXPECT_LE(named, 1) << rawValue(action) << " is named twice in the census";
    }
    EXPECT_TRUE(missing.empty()) << "routed actions with no census row and not named as starting no child: " << missing;
}

// The daemon's descendants whose program is `name`.
std::vector<int> childrenNamed(int daemon, const std::string& name) {
    std::vector<int> found;
    for (int pid : testing::descendantsOf(daemon))
        if (readFile("/proc/" + std::to_string(pid) + "/comm") == name + "\n") found.push_back(pid);
    return found;
}

bool hasId(const std::string& message, const std::string& id) {
    return std::string_view(message).substr(0, 400).find("\"id\":\"" + id + "\"") != std::string_view::npos;
}

bool hasAction(const std::string& message, std::string_view action) {
    return std::string_view(message).substr(0, 400).find("\"action\":\"" + std::string(action) + "\"") !=
           std::string_view::npos;
}

class ChildCensusOverLanTest : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override { browserOfTheRow.reset(); }

    void SetUp() override {
        if (!GetParam().screen.empty() && !screen) GTEST_SKIP() << whyNoScreen;
        if (GetParam().asSudoUser && !sudoUser.ready())
            GTEST_SKIP() << "needs root to make a throwaway user with a sudo password";
        fs::create_directories(daemon.home() / "project");
        std::ofstream(daemon.home() / "project" / "server.py") << testing::kFloodingDevServer;
        fs::create_directories(daemon.home() / "noisy");
        std::ofstream(daemon.home() / "noisy" / "yarn.lock") << "";
        // An install that prints 3 MB and fails.
        fs::create_directories(daemon.home() / ".local" / "bin");
        auto yarn = daemon.home() / ".local" / "bin" / "yarn";
        std::ofstream(yarn)
            << "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' 'x'; echo 'census reason' >&2; exit 1\n";
        fs::permissions(yarn, fs::perms::owner_all);
        // A Claude CLI that answers a message with assistant lines, flat out.
        auto claude = daemon.home() / ".local" / "bin" / "claude";
        std::ofstream(claude) << "#!/bin/sh\ncase \"$1\" in --version) echo '2.0.0 (Claude Code)'; exit 0;; esac\n"
                                 "exec yes '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\","
                                 "\"text\":\"census\"}]}}'\n";
        fs::permissions(claude, fs::perms::owner_all);
        // 20,000 simulators, and a build that prints 64 MiB flat out.
        std::vector<boost::json::object> simulators;
        for (int device = 0; device < 20000; ++device)
            simulators.push_back(
                testing::FakeMobileTools::device("SIM-" + std::to_string(device), "iPhone " + std::string(100, 'i')));
        simulators.push_back(testing::FakeMobileTools::device("NEW", "iPhone 16", "Booted"));
        tools.scenario(boost::json::object{
            {"booted", testing::FakeMobileTools::listing(
                           {{"iOS-18-0", {testing::FakeMobileTools::device("NEW", "iPhone 16", "Booted")}}})},
            {"available", testing::FakeMobileTools::listing({{"iOS-18-0", simulators}})},
            {"schemes",
             boost::json::serialize(boost::json::object{{"project", {{"schemes", boost::json::array{"App"}}}}})},
            {"builds", boost::json::array{boost::json::object{{"flood_bytes", 64 * kMiB}}}}});
        daemon.start();
        machineOfTheDaemon = daemon.machineId();
        if (GetParam().prompt) {
            // Phones that seal what they answer, as a phone asked for a
            // password does.
            phone = keyedPhone(phoneKey);
            other = keyedPhone(otherKey);
        } else {
            phone = daemon.lanPhone();
            other = daemon.lanPhone();
        }
        ASSERT_TRUE(testing::request(*phone, WSPacket(WSAction::workspaceList), scaled(5s))) << daemon.logs();
        idle = testing::residentBytes(daemon.pid());
        peak = idle;
    }

    void sampleMemory() { peak = std::max(peak, testing::residentBytes(daemon.pid())); }

    std::unique_ptr<testing::TlsWsClient> keyedPhone(E2ECrypto& key) {
        auto client = std::make_unique<testing::TlsWsClient>();
        client->connect("127.0.0.1", daemon.lanPort());
        auto answer = client->authenticate(daemon.accessToken(), key.publicKeyBase64());
        if (!answer || answer->action() != WSAction::authSuccess || !answer->value("e2ePublicKey") ||
            !key.deriveSharedSecret(std::string(*answer->value("e2ePublicKey"))))
            throw std::runtime_error("the LAN phone was not let in");
        return client;
    }

    // Answers the message when it is the row's question; whether it was.
    bool answeredPrompt(testing::TlsWsClient& by, const E2ECrypto& key, const std::string& message) {
        const Row& row = GetParam();
        if (!row.prompt || !hasAction(message, rawValue(*row.prompt))) return false;
        by.sendPacket(row.answerPrompt(WSPacket::decode(message), key, prompts));
        ++prompts;
        return true;
    }

    // The questions that reached the other phone meanwhile.
    void answerOtherPhone() {
        if (!GetParam().prompt) return;
        while (auto message = other->read(1ms)) answeredPrompt(*other, otherKey, message->data);
    }

    // Reads the phone until the answer to `id` and `bytes` besides came or
    // the time is up, checking every message against the phone's limit.
    std::optional<WSPacket> readFlood(const std::string& id, std::size_t bytes, std::chrono::milliseconds limit) {
        std::optional<WSPacket> answer;
        std::size_t received = 0;
        auto until = std::chrono::steady_clock::now() + limit;
        // No id: only the flood is awaited.
        while (((!id.empty() && !answer) || received < bytes || !pending.empty()) &&
               std::chrono::steady_clock::now() < until) {
            answerOtherPhone();
            // A question may wait on the other phone; otherwise a busy
            // daemon may be silent a while between answers, up to the limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto message = phone->read(GetParam().prompt ? 100ms : std::max(left, 1ms));
            if (!message && GetParam().prompt) continue;
            if (!message) break;
            EXPECT_LE(message->data.size(), kPhoneLimit) << message->data.substr(0, 200);
            if (answeredPrompt(*phone, phoneKey, message->data)) continue;
            auto waiting = pending.size();
            std::erase_if(pending, [&](const std::string& other) { return hasId(message->data, other); });
            bool isAnswer = pending.size() < waiting || (!id.empty() && hasId(message->data, id));
            if (isAnswer && hasAction(message->data, rawValue(WSAction::error))) ++refusals;
            if (!id.empty() && !answer &&
                (hasId(message->data, id) || (answeredBy && hasAction(message->data, rawValue(*answeredBy)))))
                answer = WSPacket::decode(message->data);
            else
                received += message->data.size();
            sampleMemory();
        }
        flooded += received;
        return answer;
    }

    // Whether the second phone's request is answered within a second.
    bool secondPhoneAnswered() {
        WSPacket ask(WSAction::workspaceList);
        auto asked = std::chrono::steady_clock::now();
        other->sendPacket(ask);
        while (std::chrono::steady_clock::now() - asked < scaled(1s)) {
            auto message = other->read(scaled(1s));
            if (!message) return false;
            if (hasId(message->data, ask.id())) return true;
            answeredPrompt(*other, otherKey, message->data);
        }
        return false;
    }

    EnvironmentMap daemonEnvironment(const testing::FakeMobileTools& tools) {
        auto environment = tools.environment();
        environment["ASAN_OPTIONS"] = "quarantine_size_mb=0";
        if (screen) environment["DISPLAY"] = screen->name();
        return environment;
    }

    testing::HeadlessDaemon::Options daemonOptions() {
        testing::HeadlessDaemon::Options options{BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, daemonEnvironment(tools), {}};
        if (GetParam().asSudoUser && sudoUser.ready()) {
            options.runAs = sudoUser.user();
            sudoPassword = sudoUser.password();
        }
        return options;
    }

    // The row's X server, its root tiled with a bitmap of random bits.
    std::unique_ptr<testing::XvfbDisplay> noisyScreen() {
        if (GetParam().screen.empty()) return nullptr;
        auto display = testing::XvfbDisplay::start(whyNoScreen, GetParam().screen + "x24");
        if (!display) return nullptr;
        const int side = 1024;
        auto bitmap = toolsRoot.path() / "noise.xbm";
        std::ofstream file(bitmap);
        file << "#define noise_width " << side << "\n#define noise_height " << side
             << "\nstatic unsigned char noise_bits[] = {\n";
        std::uint32_t state = 2463534242u;
        for (int i = 0; i < side * side / 8; ++i) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            file << (i ? ",0x" : "0x") << std::hex << (state & 0xff) << std::dec;
        }
        file << "};\n";
        file.close();
        auto painted = testing::RunningProgram::run(
            "/usr/bin/xsetroot",
            {"-display", display->name(), "-bitmap", bitmap.string(), "-fg", "white", "-bg", "black"},
            testing::RunningProgram::inheritedVariables(), {}, scaled(30s));
        if (!painted.status || painted.status->code != 0) {
            ADD_FAILURE() << "xsetroot failed: " << painted.errorText;
            return nullptr;
        }
        return display;
    }

    // The Mac's mobile tools, faked first on the daemon's PATH.
    testing::TempFolder toolsRoot{"bexil-census-tools"};
    testing::FakeMobileTools tools{toolsRoot.path()};
    std::string whyNoScreen;
    std::unique_ptr<testing::XvfbDisplay> screen = noisyScreen();
    testing::SudoUser sudoUser;
    testing::HeadlessDaemon daemon{daemonOptions()};
    std::unique_ptr<testing::TlsWsClient> phone;
    std::unique_ptr<testing::TlsWsClient> other;
    std::int64_t idle = 0;
    std::int64_t peak = 0;
    std::size_t flooded = 0;
    // The ids of starts sent besides the one awaited, not yet answered.
    std::set<std::string> pending;
    std::optional<WSAction> answeredBy;
    E2ECrypto phoneKey;
    E2ECrypto otherKey;
    // How many of the row's questions were answered.
    int prompts = 0;
    // How many of the starts were answered with an error.
    int refusals = 0;
};

TEST_P(ChildCensusOverLanTest, AFloodStaysBoundedAnswersASecondPhoneFitsThePhoneAndEndsItsChild) {
    const Row& row = GetParam();
    const auto home = daemon.home();
    answeredBy = row.answeredBy;
    if (row.prepare) {
        ASSERT_NO_FATAL_FAILURE(row.prepare(home, *phone)) << daemon.logs();
        idle = peak = testing::residentBytes(daemon.pid());
    }
    for (int i = 1; i < row.requests; ++i) {
        WSPacket extra = row.start(home);
        pending.insert(extra.id());
        phone->sendPacket(extra);
    }
    WSPacket start = row.start(home);
    phone->sendPacket(start);
    if (!pending.empty()) {
        EXPECT_TRUE(secondPhoneAnswered()) << "a second phone waited behind the flood";
    }
    auto answer = readFlood(start.id(), row.then || !row.floodsThePhone ? 0 : row.floodBytes, scaled(60s));
    ASSERT_TRUE(answer) << daemon.logs();
    EXPECT_TRUE(pending.empty()) << pending.size() << " of the same start were never answered";
    if (row.prompt) {
        EXPECT_GT(prompts, 0) << "the user was never asked";
        // Only the request whose answer was wrong is refused.
        EXPECT_EQ(refusals, row.asSudoUser ? 1 : 0);
    }
    if (row.expect) row.expect(*answer);
    if (!row.floodsThePhone) {
        auto children = childrenNamed(daemon.pid(), row.program);
        ASSERT_EQ(children.size(), 1u) << daemon.logs();
        const auto first = testing::bytesWritten(children.front());
        EXPECT_TRUE(testing::eventually(
            [&] {
                while (phone->read(1ms)) {}
                sampleMemory();
                return testing::bytesWritten(children.front()) - first >= static_cast<std::int64_t>(row.floodBytes);
            },
            scaled(60s), 100ms))
            << daemon.logs();
        flooded = row.floodBytes;
    }
    if (row.then) {
        auto next = row.then(*answer);
        ASSERT_TRUE(next) << answer->encode().substr(0, 300);
        phone->sendPacket(*next);
        readFlood("", row.floodBytes, scaled(60s));
    }
    EXPECT_GE(flooded, row.floodBytes);
    if (row.floodsThePhone && !row.program.empty()) {
        // From here the phone reads nothing: the child waits on its pipe
        // instead of the daemon keeping what it prints.
        auto children = childrenNamed(daemon.pid(), row.program);
        ASSERT_EQ(children.size(), 1u) << daemon.logs();
        std::int64_t last = -1;
        EXPECT_TRUE(testing::eventually(
            [&] {
                sampleMemory();
                auto now = testing::bytesWritten(children.front());
                bool still = now == last;
                last = now;
                return still;
            },
            scaled(30s), 500ms))
            << "the child printed on while its phone read nothing";
    }
    EXPECT_LT(peak - idle, kMemoryBound) << "idle " << idle << ", peak " << peak;
    EXPECT_TRUE(secondPhoneAnswered()) << "a second phone waited more than a second";
    if (row.floodsThePhone && !row.program.empty()) {
        // The phone that paused is still served once it reads again.
        std::size_t before = flooded;
        readFlood("", kMiB, scaled(10s));
        EXPECT_GE(flooded - before, kMiB) << "the phone that paused was cut off";
    }
    if (row.program.empty()) {
        // What it started in the meantime ends with the daemon's SIGTERM.
        auto started = testing::descendantsOf(daemon.pid());
        ASSERT_TRUE(daemon.program().signal(ProcessSignal::terminate));
        ASSERT_TRUE(daemon.program().waitForExit(scaled(15s)));
        for (const auto& process : testing::processTable()) {
            if (!started.count(process.pid) || process.state == "Z") continue;
            ADD_FAILURE() << "left running after SIGTERM: "
                          << readFile("/proc/" + std::to_string(process.pid) + "/cmdline");
        }
        // A git that was ended leaves the repository writable.
        EXPECT_FALSE(fs::exists(home / "big" / ".git" / "index.lock"));
        return;
    }

    auto children = childrenNamed(daemon.pid(), row.program);
    ASSERT_FALSE(children.empty()) << daemon.logs();
    if (row.close) {
        auto close = row.close(home, *answer);
        ASSERT_TRUE(close) << answer->encode().substr(0, 300);
        phone->sendPacket(*close);
        EXPECT_TRUE(testing::eventually(
            [&] {
                while (phone->read(10ms)) {}
                return childrenNamed(daemon.pid(), row.program).empty();
            },
            scaled(10s), 20ms))
            << "the child outlived its close";
    }

    // Started again, the child ends with the daemon's SIGTERM.
    WSPacket again = row.start(home);
    phone->sendPacket(again);
    auto answered = readFlood(again.id(), row.then || !row.floodsThePhone ? 0 : kMiB, scaled(30s));
    ASSERT_TRUE(answered) << daemon.logs();
    if (row.then) phone->sendPacket(*row.then(*answered));
    EXPECT_TRUE(testing::eventually([&] { return !childrenNamed(daemon.pid(), row.program).empty(); }, scaled(10s)));
    auto started = testing::descendantsOf(daemon.pid());
    ASSERT_TRUE(daemon.program().signal(ProcessSignal::terminate));
    ASSERT_TRUE(daemon.program().waitForExit(scaled(15s)));
    for (const auto& process : testing::processTable()) {
        if (!started.count(process.pid) || process.state == "Z") continue;
        ADD_FAILURE() << "left running after SIGTERM: "
                      << readFile("/proc/" + std::to_string(process.pid) + "/cmdline");
    }
}

INSTANTIATE_TEST_SUITE_P(Census, ChildCensusOverLanTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (char c : rawValue(info.param.action))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             if (info.param.asSudoUser) name += "AsAnOrdinaryUser";
                             return name;
                         });

}  // namespace
}  // namespace bexil
