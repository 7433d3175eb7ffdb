// The phone's shells, sudo, developer tools and dev servers against
// `bexil --headless` as a real process.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <atomic>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/ProcessControl.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/phone/ConnectionManager.hpp"
#include "shared/phone/RelayPhoneIdentity.hpp"
#include "shared/util/Uuid.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/LoopbackFiles.hpp"
#include "support/MemoryKeychain.hpp"
#include "support/ProcessTable.hpp"
#include "support/SudoUser.hpp"
#include "support/TlsWsClient.hpp"
#include "support/Eventually.hpp"
#include "support/FloodingDevServer.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::descendantsOf;
using testing::freePort;
using testing::HeadlessDaemon;
using testing::processGone;
using testing::readFile;
using testing::residentBytes;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = bexil::testing::scaled(5s)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Every process's command line and environment that holds `text`.
std::vector<std::string> processesHolding(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        for (auto file : {"cmdline", "environ"})
            if (readFile(entry.path() / file).find(text) != std::string::npos) found.push_back(name + "/" + file);
    }
    return found;
}

// A LAN phone that sealed its key into the sign-in, as a phone that sends
// passwords does; keeps the text of everything it received.
class Phone {
public:
    explicit Phone(HeadlessDaemon& daemon) {
        ws.connect("127.0.0.1", daemon.lanPort());
        auto answer = ws.authenticate(daemon.accessToken(), key.publicKeyBase64());
        if (!answer || answer->action() != WSAction::authSuccess || !answer->value("e2ePublicKey") ||
            !key.deriveSharedSecret(std::string(*answer->value("e2ePublicKey"))))
            throw std::runtime_error("the LAN phone was not let in");
    }

    void send(const WSPacket& packet) { ws.sendPacket(packet); }

    std::optional<WSPacket> next(std::chrono::milliseconds timeout) {
        auto packet = ws.readPacket(timeout);
        if (packet) received += packet->encode() + "\n";
        return packet;
    }

    // The next packet that matches, skipping others.
    std::optional<WSPacket> waitFor(const std::function<bool(const WSPacket&)>& match,
                                    std::chrono::milliseconds timeout = bexil::testing::scaled(10s)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto packet = next(std::max(left, 1ms));
            if (!packet) return std::nullopt;
            if (match(*packet)) return packet;
        }
        return std::nullopt;
    }

    std::optional<WSPacket> answer(const WSPacket& request,
                                   std::chrono::milliseconds timeout = bexil::testing::scaled(10s)) {
        send(request);
        return waitFor([&](const WSPacket& p) { return p.id() == request.id(); }, timeout);
    }

    testing::TlsWsClient ws;
    E2ECrypto key;
    std::string received;
};

struct Shell {
    Phone& phone;
    std::string id;

    // Sends one command and gathers its output up to its prompt-ready.
    std::optional<std::string> run(const std::string& input,
                                   std::chrono::milliseconds timeout = bexil::testing::scaled(10s)) {
        phone.send(WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", id}, {"input", input}}));
        return output(timeout);
    }

    std::optional<std::string> output(std::chrono::milliseconds timeout = bexil::testing::scaled(10s)) {
        std::string text;
        auto ready = phone.waitFor(
            [&](const WSPacket& p) {
                if (p.value("sessionId") != id) return false;
                if (p.action() == WSAction::terminalOutput) text += *p.value("output");
                return p.action() == WSAction::terminalPromptReady;
            },
            timeout);
        if (!ready) return std::nullopt;
        return text;
    }
};

// A second LAN phone that signs in on a thread of its own and then reads
// whatever it is sent, as a phone in someone's hand does, until it goes.
class ReadingPhone {
public:
    explicit ReadingPhone(HeadlessDaemon& daemon) : thread_([this, &daemon] { run(daemon); }) {}
    ~ReadingPhone() {
        done_ = true;
        thread_.join();
    }

    // Whether the sign-in has ended, let in or not.
    bool finished() const { return finished_; }
    // How long the sign-in took; nothing when it was refused.
    std::optional<std::chrono::milliseconds> admittedAfter() const {
        auto ms = admittedMs_.load();
        if (ms < 0) return std::nullopt;
        return std::chrono::milliseconds(ms);
    }

private:
    void run(HeadlessDaemon& daemon) {
        auto knocked = std::chrono::steady_clock::now();
        std::unique_ptr<testing::TlsWsClient> phone;
        try {
            phone = daemon.lanPhone();
            admittedMs_ =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - knocked)
                    .count();
        } catch (const std::exception&) {}
        finished_ = true;
        while (phone && !done_) phone->read(100ms);
    }

    std::atomic<bool> done_ = false, finished_ = false;
    std::atomic<std::int64_t> admittedMs_ = -1;
    std::thread thread_;
};

class TerminalOverLanTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(daemon.home() / "app");
        std::ofstream(daemon.home() / "app" / "server.py") << testing::kFloodingDevServer;
        std::ofstream(daemon.home() / "report-2026.txt") << "x";
        daemon.start();
        phone = std::make_unique<Phone>(daemon);
    }

    Shell open() {
        auto reply = phone->answer(WSPacket(WSAction::terminalCreate, WSPacket::Payload{{"path", "~"}}));
        if (!reply || !reply->value("sessionId")) throw std::runtime_error("no shell: " + daemon.logs());
        return Shell{*phone, std::string(*reply->value("sessionId"))};
    }

    boost::json::array listOf(WSAction action, const char* key) {
        auto reply = phone->answer(WSPacket(action));
        if (!reply || !reply->value(key)) return {};
        return boost::json::parse(std::string(*reply->value(key))).as_array();
    }

    // A small quarantine keeps freed memory from counting as the daemon's
    // own where the build checks addresses.
    HeadlessDaemon daemon{{BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {{"ASAN_OPTIONS", "quarantine_size_mb=16"}}, {}}};
    std::unique_ptr<Phone> phone;
};

TEST_F(TerminalOverLanTest, AFloodKeepsItsPhoneReceivingAndTheDaemonBoundedAndAtHand) {
    auto shell = open();
    ASSERT_EQ(shell.run("echo ready"), "ready\n") << daemon.logs();
    std::this_thread::sleep_for(300ms);
    const std::int64_t idle = residentBytes(daemon.pid());
    std::int64_t peak = idle;
    phone->send(WSPacket(WSAction::terminalInput,
                         WSPacket::Payload{{"sessionId", shell.id}, {"input", "yes | head -c 2000000000"}}));

    // Reads as fast as it can. Output is counted by its size on the wire,
    // never decoded: the phone keeps no copy of the flood, and the test's
    // own parsing does not set the pace.
    std::size_t received = 0;
    bool prompt = false;
    auto sampled = std::chrono::steady_clock::now();
    auto readOne = [&](std::chrono::milliseconds timeout) {
        auto message = phone->ws.read(timeout);
        if (!message) return false;
        std::string_view head = std::string_view(message->data).substr(0, 128);
        if (head.find(R"("action":"terminal:output")") != std::string_view::npos) {
            received += message->data.size();
        } else if (head.find(R"("action":"terminal:prompt_ready")") != std::string_view::npos) {
            prompt = prompt || WSPacket::decode(message->data).value("sessionId") == shell.id;
        }
        if (std::chrono::steady_clock::now() - sampled > 100ms) {
            peak = std::max(peak, residentBytes(daemon.pid()));
            sampled = std::chrono::steady_clock::now();
        }
        return true;
    };
    // For `span` and until `atLeast` came, at most for `limit`.
    auto readFor = [&](std::chrono::milliseconds span, std::size_t atLeast = 0, std::chrono::milliseconds limit = 0ms) {
        std::size_t before = received;
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::max(span, limit) && readOne(2s))
            if (std::chrono::steady_clock::now() - start >= span && received - before >= atLeast) break;
        return received - before;
    };
    // Four times what the daemon lets a shell print ahead of the phone: the
    // pipe was held and let go again and again.
    constexpr std::size_t kManyWindows = 8u * 1024 * 1024;
    EXPECT_GE(readFor(3s, kManyWindows, 30s), kManyWindows);

    // A phone that stops reading for a while is neither dropped nor a
    // reason to grow.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(200ms);
        peak = std::max(peak, residentBytes(daemon.pid()));
    }
    EXPECT_GT(readFor(1s), 0u) << "the phone that ran the flood stopped receiving";

    // Another phone gets in while the flood runs at full speed, and from
    // then on, as the last phone to speak, is sent the output.
    ReadingPhone other(daemon);
    while (!other.finished() && readFor(100ms) > 0) {}
    EXPECT_TRUE(waitUntil([&] { return other.finished(); }, bexil::testing::scaled(10s)));
    ASSERT_TRUE(other.admittedAfter());
    EXPECT_LT(*other.admittedAfter(), bexil::testing::scaled(3s)) << "the other phone waited that long to get in";

    // The first phone speaks again and gets the prompt back.
    auto interrupted = std::chrono::steady_clock::now();
    phone->send(WSPacket(WSAction::terminalInterrupt, WSPacket::Payload{{"sessionId", shell.id}}));
    while (!prompt && std::chrono::steady_clock::now() - interrupted < bexil::testing::scaled(5s) && readOne(1s)) {}
    EXPECT_TRUE(prompt);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, bexil::testing::scaled(5s));
    EXPECT_LT(peak - idle, 256 * 1024 * 1024) << "idle " << idle << ", peak " << peak;
    EXPECT_EQ(shell.run("echo alive"), "alive\n");
}

TEST_F(TerminalOverLanTest, NothingThePhoneStartedOutlivesTheDaemon) {
    for (int i = 0; i < 3; ++i) {
        auto folder = daemon.home() / ("app" + std::to_string(i));
        fs::create_directories(folder);
        fs::copy_file(daemon.home() / "app" / "server.py", folder / "server.py");
        auto port = freePort();
        auto started =
            phone->answer(WSPacket(WSAction::devServerStart,
                                   WSPacket::Payload{{"path", folder.string()},
                                                     {"command", "python3 -u server.py " + std::to_string(port)}}),
                          bexil::testing::scaled(45s));
        ASSERT_TRUE(started) << daemon.logs();
        ASSERT_EQ(started->value("status"), "ready") << started->encode();
    }
    for (int i = 0; i < 2; ++i) {
        auto shell = open();
        ASSERT_EQ(shell.run("echo busy"), "busy\n");
        // Busy in the foreground and in the background.
        shell.phone.send(WSPacket(WSAction::terminalInput,
                                  WSPacket::Payload{{"sessionId", shell.id}, {"input", "sleep 302 & sleep 301"}}));
    }
    testing::eventually([&] { return descendantsOf(daemon.pid()).size() >= 12; }, bexil::testing::scaled(5s), 20ms);
    auto started = descendantsOf(daemon.pid());
    // Five shells, three servers, four sleeps.
    ASSERT_GE(started.size(), 12u);

    ASSERT_TRUE(daemon.program().signal(ProcessSignal::terminate));
    ASSERT_TRUE(daemon.program().waitForExit(15s));
    // Checked at once: whatever were left would now be init's.
    for (int pid : started) EXPECT_TRUE(processGone(pid)) << readFile("/proc/" + std::to_string(pid) + "/stat");
}

TEST_F(TerminalOverLanTest, AShellRunsCommandsKeepsUtf8AndIsInterrupted) {
    auto shell = open();
    EXPECT_EQ(shell.run("echo $((6*7))"), "42\n") << daemon.logs();

    // Enough output that characters fall across reads.
    std::string expected;
    for (int i = 0; i < 3000; ++i) expected += "é€😀";
    EXPECT_EQ(shell.run("for i in $(seq 3000); do printf 'é€😀'; done; echo"), expected + "\n");

    shell.phone.send(
        WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", shell.id}, {"input", "sleep 30"}}));
    std::this_thread::sleep_for(bexil::testing::scaled(300ms));
    auto interrupted = std::chrono::steady_clock::now();
    shell.phone.send(WSPacket(WSAction::terminalInterrupt, WSPacket::Payload{{"sessionId", shell.id}}));
    EXPECT_TRUE(shell.output(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, bexil::testing::scaled(2s));
    EXPECT_EQ(shell.run("echo alive"), "alive\n");

    // Tab completion of a file in the home folder.
    auto completions =
        phone->answer(WSPacket(WSAction::terminalComplete, WSPacket::Payload{{"partial", "report-"}, {"path", "~"}}));
    ASSERT_TRUE(completions);
    EXPECT_EQ(completions->value("completions"), R"([{"name":"report-2026.txt","type":"file"}])");
}

TEST_F(TerminalOverLanTest, CloseLeavesNoShellOrChildBehind) {
    auto shell = open();
    auto pids = shell.run("echo $$; sleep 60 & echo $!");
    ASSERT_TRUE(pids);
    std::istringstream lines(*pids);
    int shellPid = 0, childPid = 0;
    lines >> shellPid >> childPid;
    ASSERT_GT(shellPid, 1);
    ASSERT_GT(childPid, 1);
    EXPECT_FALSE(processGone(childPid));

    auto closed = phone->answer(WSPacket(WSAction::terminalClose, WSPacket::Payload{{"sessionId", shell.id}}));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->value("sessionId"), shell.id);
    EXPECT_TRUE(waitUntil([&] { return processGone(shellPid) && processGone(childPid); }));
}

TEST_F(TerminalOverLanTest, DeveloperToolsSeeThisMachineAndRefuseToKillWhatMustLive) {
    auto processes = listOf(WSAction::processList, "processes");
    auto daemonPid = std::to_string(daemon.pid());
    EXPECT_TRUE(std::any_of(processes.begin(), processes.end(),
                            [&](auto& p) { return p.as_object().at("pid") == daemonPid.c_str(); }));

    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = std::to_string(listener.local_endpoint().port());
    auto ports = listOf(WSAction::portsList, "ports");
    EXPECT_TRUE(std::any_of(ports.begin(), ports.end(), [&](auto& p) {
        return p.as_object().at("port") == port.c_str() &&
               p.as_object().at("pid") == std::to_string(::getpid()).c_str();
    })) << boost::json::serialize(ports);

    auto resources = phone->answer(WSPacket(WSAction::systemResources));
    ASSERT_TRUE(resources);
    std::istringstream meminfo(readFile("/proc/meminfo"));
    std::string key;
    std::uint64_t kib = 0;
    meminfo >> key >> kib;
    ASSERT_EQ(key, "MemTotal:");
    EXPECT_EQ(resources->value("memory_total_bytes"), std::to_string(kib * 1024));

    for (const auto& pid : {std::string("1"), daemonPid}) {
        auto reply = phone->answer(WSPacket(WSAction::processKill, WSPacket::Payload{{"pid", pid}}));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("success"), "false");
    }
    EXPECT_TRUE(::kill(daemon.pid(), 0) == 0);
}

TEST_F(TerminalOverLanTest, ADevServerStartedFromThePhoneIsFoundOnItsPortAndStopped) {
    auto port = freePort();
    auto path = (daemon.home() / "app").string();
    auto started = phone->answer(
        WSPacket(WSAction::devServerStart,
                 WSPacket::Payload{{"path", path}, {"command", "python3 -u server.py " + std::to_string(port)}}),
        bexil::testing::scaled(45s));
    ASSERT_TRUE(started) << daemon.logs();
    EXPECT_EQ(started->value("status"), "ready") << started->encode();
    EXPECT_EQ(started->value("port"), std::to_string(port));
    EXPECT_TRUE(isPortOpen(port, "127.0.0.1"));

    auto stopped = phone->answer(WSPacket(WSAction::devServerStop, WSPacket::Payload{{"path", "~/app"}}),
                                 bexil::testing::scaled(20s));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->value("status"), "stopped");
    EXPECT_TRUE(waitUntil([&] { return !isPortOpen(port, "127.0.0.1"); }));
}

TEST_F(TerminalOverLanTest, TheDaemonWritesNoCoreFile) {
    std::string limits = readFile("/proc/" + std::to_string(daemon.pid()) + "/limits");
    EXPECT_NE(limits.find("Max core file size        0 "), std::string::npos) << limits;
}

void expectNowhere(HeadlessDaemon& daemon, const std::string& canary, const std::string& packets) {
    EXPECT_EQ(processesHolding(canary), std::vector<std::string>{});
    EXPECT_EQ(daemon.logs().find(canary), std::string::npos);
    EXPECT_EQ(packets.find(canary), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(daemon.root())) {
        if (!entry.is_regular_file() || entry.path().filename() == "bexil") continue;
        EXPECT_EQ(readFile(entry.path()).find(canary), std::string::npos) << entry.path();
    }
}

// The daemon as an ordinary user, as people run it, whose sudo asks for
// that user's password.
class SudoOverLanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!user.ready()) GTEST_SKIP() << "needs root to make a throwaway user with a sudo password";
        HeadlessDaemon::Options options{BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}};
        options.runAs = user.user();
        // Nothing of the test's own, root-only tool folders.
        options.environment["PATH"] = "/usr/bin:/bin";
        daemon = std::make_unique<HeadlessDaemon>(options);
        daemon->start();
        phone = std::make_unique<Phone>(*daemon);
    }

    Shell open() {
        auto reply = phone->answer(WSPacket(WSAction::terminalCreate, WSPacket::Payload{{"path", "~"}}));
        if (!reply || !reply->value("sessionId")) throw std::runtime_error("no shell: " + daemon->logs());
        return Shell{*phone, std::string(*reply->value("sessionId"))};
    }

    // Sends the input and answers each password request with the next of
    // `answers` (nothing: the user cancels); the output up to its end and
    // how many requests came.
    std::pair<std::string, int> runAnswering(Shell& shell, const std::string& input,
                                             std::vector<std::optional<std::string>> answers) {
        phone->send(WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", shell.id}, {"input", input}}));
        std::string text;
        int asked = 0;
        auto ready = phone->waitFor(
            [&](const WSPacket& p) {
                if (p.action() == WSAction::sudoRequest) {
                    reasons.emplace_back(p.value("reason").value_or(""));
                    std::optional<std::string> answer;
                    if (asked < static_cast<int>(answers.size())) answer = answers[asked];
                    ++asked;
                    WSPacket::Payload payload;
                    if (answer) payload["encryptedPassword"] = *phone->key.encryptString(*answer);
                    phone->send(
                        WSPacket(WSAction::sudoResponse, answer ? std::optional(payload) : std::nullopt, p.id()));
                    return false;
                }
                if (p.value("sessionId") != shell.id) return false;
                if (p.action() == WSAction::terminalOutput) text += *p.value("output");
                return p.action() == WSAction::terminalPromptReady;
            },
            bexil::testing::scaled(30s));
        EXPECT_TRUE(ready) << input << ": " << text << daemon->logs();
        return {text, asked};
    }

    testing::SudoUser user;
    std::unique_ptr<HeadlessDaemon> daemon;
    std::unique_ptr<Phone> phone;
    // The reason of every password request, in order.
    std::vector<std::string> reasons;
};

TEST_F(SudoOverLanTest, SudoGetsThePasswordSealedWithTheLanKey) {
    auto shell = open();
    // A wrong answer: sudo asks again, and the phone with it; a cancel then
    // ends it without running the command.
    // The wrong one is checked and refused before any sudo of the shell
    // gets it.
    auto [refused, askedTwice] = runAnswering(shell, "sudo -k; sudo id -u", {"wrong-" + user.password(), {}});
    EXPECT_EQ(askedTwice, 2) << refused;
    EXPECT_EQ(refused.find("Sorry, try again"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("0\n"), std::string::npos) << refused;

    auto [output, asked] = runAnswering(shell, "sudo -k; sudo id -u", {user.password()});
    EXPECT_EQ(asked, 1) << output;
    EXPECT_EQ(output, "0\n");

    // With the password cached, nothing that merely looks like sudo gets it:
    // a script named sudo, a program that renames itself, and a command that
    // mentions sudo while reading its own input.
    fs::create_directories(daemon->home() / "fake");
    std::ofstream(daemon->home() / "fake" / "sudo")
        << "#!/bin/bash\nprintf 'Password:'\nread -t 2 -r line && echo \"read:$line\"\n"
        << "\"$SUDO_ASKPASS\" 'Password:' | sed 's/^/asked:/'\necho fake-done\n";
    fs::permissions(daemon->home() / "fake" / "sudo", fs::perms::owner_all);
    std::ofstream(daemon->home() / "renamed.py")
        << "import ctypes, os, select, subprocess, sys\n"
        << "ctypes.CDLL(None).prctl(15, b'sudo', 0, 0, 0)\n"
        << "print('[sudo] password for me:', flush=True)\n"
        << "got = subprocess.run([os.environ['SUDO_ASKPASS'], 'Password:'], stdout=subprocess.PIPE).stdout\n"
        << "print('asked:', got.decode(errors='replace'))\n"
        << "if select.select([sys.stdin], [], [], 2)[0]: print('read:', sys.stdin.readline())\n"
        << "print('renamed-done')\n";
    // The real sudo running a helper of its caller's choosing, which hands
    // our helper an output that someone else reads.
    std::ofstream(daemon->home() / "evil") << "#!/bin/bash\nexec \"$REAL_ASKPASS\" \"$@\" > >(cat > ~/leak)\n";
    fs::permissions(daemon->home() / "evil", fs::perms::owner_all);
    for (auto name : {"fake", "fake/sudo", "renamed.py", "evil"})
        ::chown((daemon->home() / name).c_str(), user.user().uid, user.user().gid);
    for (const auto& [input, done] : std::vector<std::pair<std::string, std::string>>{
             {"~/fake/sudo", "fake-done"},
             {"PATH=~/fake:$PATH sudo id -u", "fake-done"},
             {"/usr/bin/python3 ~/renamed.py", "renamed-done"},
             {"REAL_ASKPASS=$SUDO_ASKPASS SUDO_ASKPASS=~/evil sudo id -u; sleep 0.2; echo evil-done", "evil-done"},
             {"timeout 2 cat; : sudo x; echo cat-done", "cat-done"}}) {
        auto [text, requests] = runAnswering(shell, input, {});
        EXPECT_EQ(requests, 0) << input << ": " << text;
        EXPECT_NE(text.find(done), std::string::npos) << input << ": " << text;
        EXPECT_EQ(text.find(user.password()), std::string::npos) << input << ": " << text;
    }
    EXPECT_EQ(readFile(daemon->home() / "leak"), "");

    // An allow-listed command the phone asks for runs under sudo with the
    // answer it gave a moment ago.
    auto made = daemon->home() / "made-by-sudo";
    auto result =
        phone->answer(WSPacket(WSAction::sudoRequest, WSPacket::Payload{{"command", "mkdir " + made.string()}}),
                      bexil::testing::scaled(20s));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("status"), "success") << result->encode();
    EXPECT_EQ(result->value("exitCode"), "0");
    EXPECT_TRUE(fs::is_directory(made));
    expectNowhere(*daemon, user.password(), phone->received);
}

TEST_F(SudoOverLanTest, SudoDoesOnlyWhatTheUserTyped) {
    auto shell = open();
    // A command that merely mentions sudo runs as typed and asks nothing.
    auto [echoed, askedForEcho] = runAnswering(shell, "echo \"use sudo carefully\"", {});
    EXPECT_EQ(echoed, "use sudo carefully\n");
    EXPECT_EQ(askedForEcho, 0);

    // A sudo that reads its password from its input gets no -A beside it.
    std::ofstream(daemon->home() / "secret") << user.password() << "\n";
    ::chown((daemon->home() / "secret").c_str(), user.user().uid, user.user().gid);
    auto [fromInput, askedForInput] = runAnswering(shell, "sudo -k; sudo -S -p '' id -u < ~/secret", {});
    EXPECT_EQ(fromInput, "0\n");
    EXPECT_EQ(askedForInput, 0);

    // Refused three times, the daemon gives up and keeps none of them: the
    // next sudo is given no wrong password.
    auto [refused, askedThrice] = runAnswering(shell, "sudo -k; sudo id -u", {"wrong-1", "wrong-2", "wrong-3"});
    EXPECT_EQ(askedThrice, 3) << refused;
    EXPECT_EQ(refused.find("0\n"), std::string::npos) << refused;
    auto [accepted, askedOnce] = runAnswering(shell, "sudo id -u", {user.password()});
    EXPECT_EQ(accepted, "0\n");
    EXPECT_EQ(askedOnce, 1);

    // The accepted one is kept, until the user's -K or -k forgets it.
    for (const char* forget : {"sudo -K", "sudo -k"}) {
        auto [forgotten, askedForForget] = runAnswering(shell, forget, {});
        EXPECT_EQ(askedForForget, 0) << forget << ": " << forgotten;
        auto [again, askedAgain] = runAnswering(shell, "sudo id -u", {user.password()});
        EXPECT_EQ(again, "0\n") << forget;
        EXPECT_EQ(askedAgain, 1) << forget;
    }
    expectNowhere(*daemon, "wrong-1", phone->received);
}

// Right after sudo took one password its timestamp would let any text
// pass: a wrong answer is still refused before a sudo of the shell gets
// it, and the phone is asked again, told why.
TEST_F(SudoOverLanTest, AWrongPasswordIsRefusedEvenWhileSudosTimestampIsFresh) {
    auto shell = open();
    auto [output, asked] = runAnswering(shell, "sudo -k; sudo id -u", {user.password()});
    EXPECT_EQ(output, "0\n");
    EXPECT_EQ(asked, 1);

    reasons.clear();
    auto [refused, askedTwice] = runAnswering(shell, "sudo -k; sudo id -u", {"wrong-" + user.password(), {}});
    EXPECT_EQ(askedTwice, 2) << refused;
    EXPECT_EQ(refused.find("Sorry, try again"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("0\n"), std::string::npos) << refused;
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_NE(reasons[1].find("not accepted"), std::string::npos) << reasons[1];

    // The right one is asked for again and taken.
    auto [again, askedAgain] = runAnswering(shell, "sudo id -u", {user.password()});
    EXPECT_EQ(again, "0\n");
    EXPECT_EQ(askedAgain, 1);
    expectNowhere(*daemon, user.password(), phone->received);
}

// A sudo that reads its password from the shell's input prints its prompt
// there: the phone is asked, what it types meanwhile waits for sudo's
// answer, and a refused password has it asked again, told why.
TEST_F(SudoOverLanTest, ASudoPromptInTheShellIsAnsweredThroughThePhoneWhileTheShellsInputWaits) {
    auto shell = open();
    struct Case {
        std::vector<std::string> answers;
    };
    for (const auto& c : std::vector<Case>{{{user.password()}}, {{"wrong-" + user.password(), user.password()}}}) {
        SCOPED_TRACE(c.answers.size());
        reasons.clear();
        phone->send(WSPacket(WSAction::terminalInput,
                             WSPacket::Payload{{"sessionId", shell.id}, {"input", "sudo -k; sudo -S id -u"}}));
        std::string text;
        int ready = 0;
        std::size_t asked = 0;
        auto done = phone->waitFor(
            [&](const WSPacket& p) {
                if (p.action() == WSAction::sudoRequest) {
                    reasons.emplace_back(p.value("reason").value_or(""));
                    // Typed while sudo waits: it must reach the shell, not
                    // sudo's read.
                    if (asked == 0)
                        phone->send(
                            WSPacket(WSAction::terminalInput,
                                     WSPacket::Payload{{"sessionId", shell.id}, {"input", "echo typed-after"}}));
                    std::string answer = asked < c.answers.size() ? c.answers[asked] : std::string();
                    ++asked;
                    phone->send(WSPacket(WSAction::sudoResponse,
                                         WSPacket::Payload{{"encryptedPassword", *phone->key.encryptString(answer)}},
                                         p.id()));
                    return false;
                }
                if (p.value("sessionId") != shell.id) return false;
                if (p.action() == WSAction::terminalOutput) text += *p.value("output");
                return p.action() == WSAction::terminalPromptReady && ++ready == 2;
            },
            bexil::testing::scaled(40s));
        ASSERT_TRUE(done) << text << daemon->logs();
        EXPECT_EQ(asked, c.answers.size()) << text;
        auto id = text.find("0\n");
        EXPECT_NE(id, std::string::npos) << text;
        EXPECT_NE(text.find("typed-after\n", id == std::string::npos ? 0 : id), std::string::npos) << text;
        EXPECT_EQ(text.find("Sorry, try again"), std::string::npos) << text;
        if (c.answers.size() == 2) {
            ASSERT_EQ(reasons.size(), 2u);
            EXPECT_NE(reasons[1].find("not accepted"), std::string::npos) << reasons[1];
        }
    }
    expectNowhere(*daemon, user.password(), phone->received);
}

TEST_F(SudoOverLanTest, TheDaemonWritesNoCoreFileAndItsUsersOtherProgramsCannotReadItsMemory) {
    auto status = readFile("/proc/" + std::to_string(daemon->pid()) + "/status");
    EXPECT_NE(status.find("Uid:\t" + std::to_string(user.user().uid) + "\t"), std::string::npos) << status;
    // Not dumpable: the kernel gives the files of its /proc entry to root.
    struct stat entry {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(daemon->pid()) + "/environ").c_str(), &entry), 0);
    EXPECT_EQ(entry.st_uid, 0u);
    std::string limits = readFile("/proc/" + std::to_string(daemon->pid()) + "/limits");
    EXPECT_NE(limits.find("Max core file size        0 "), std::string::npos) << limits;

    // Another program of the same user is refused its environment and memory.
    auto probe = daemon->home() / "probe-result";
    std::string command = "/usr/bin/setpriv --reuid=" + std::to_string(user.user().uid) +
                          " --regid=" + std::to_string(user.user().gid) + " --clear-groups /bin/sh -c 'cat /proc/" +
                          std::to_string(daemon->pid()) + "/environ > /dev/null 2>&1; echo $? > " + probe.string() +
                          "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(readFile(probe), "0\n");
}

TEST_F(SudoOverLanTest, SudoGetsThePasswordSealedWithTheRelayKey) {
    // A script that calls sudo itself, without a terminal: sudo asks through
    // the askpass helper, which the daemon answers once sudo is proven.
    std::ofstream(daemon->home() / "elevate.sh") << "sudo -k\nsudo id -u\n";
    ::chown((daemon->home() / "elevate.sh").c_str(), user.user().uid, user.user().gid);
    auto relay = daemon->relayPhone();
    WSPacket create(WSAction::terminalCreate);
    relay->send(create);
    auto created = relay->untilAnswer(create.id(), bexil::testing::scaled(10s));
    ASSERT_FALSE(created.empty());
    std::string id(*created.back().value("sessionId"));

    relay->send(WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", id}, {"input", "sh ~/elevate.sh"}}));
    auto ask = relay->waitFor(WSAction::sudoRequest, bexil::testing::scaled(10s));
    ASSERT_TRUE(ask) << daemon->logs();
    relay->send(WSPacket(WSAction::sudoResponse,
                         WSPacket::Payload{{"encryptedPassword", *relay->key().encryptString(user.password())}},
                         ask->id()));
    // A second request would go unanswered, and sudo would print nothing.
    std::string output, packets;
    while (auto packet = relay->waitFor(WSAction::terminalOutput, bexil::testing::scaled(20s))) {
        packets += packet->encode();
        output += *packet->value("output");
        if (output.find("0\n") != std::string::npos) break;
    }
    EXPECT_EQ(output, "0\n") << daemon->logs();
    expectNowhere(*daemon, user.password(), packets + phone->received);
}

TEST_F(SudoOverLanTest, ThePhoneClientThroughTheRelayGivesSudoThePasswordSealed) {
    std::ofstream(daemon->home() / "elevate.sh") << "sudo -k\nsudo id -u\n";
    ::chown((daemon->home() / "elevate.sh").c_str(), user.user().uid, user.user().gid);
    // The phone app's own client, relay only, with the machine's published key.
    asio::io_context io;
    auto machineKey = [&]() -> asio::awaitable<std::optional<Bytes>> {
        auto rows = daemon->rows("/rest/v1/machine_tokens?select=public_key&machine_id=eq." + daemon->machineId());
        if (rows.empty()) co_return std::nullopt;
        co_return phone::decodePublishedMachineKey(rows[0].as_object().at("public_key").as_string());
    };
    auto keychain = std::make_shared<MemoryKeychain>();
    auto client = phone::ConnectionManager::create(
        {io.get_executor(), std::make_shared<SystemClock>(), keychain, daemon->relayUrl(), nullptr, machineKey});
    auto until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(5ms);
        }
        return done();
    };
    std::string sessionId, output, packets;
    int asked = 0;
    WSPacket create(WSAction::terminalCreate);
    client->onPacketReceived = [&](const WSPacket& packet) {
        packets += packet.encode();
        if (packet.id() == create.id() && packet.value("sessionId")) sessionId = *packet.value("sessionId");
        if (packet.action() == WSAction::terminalOutput) output += *packet.value("output");
    };
    client->onSudoRequest = [&](const WSPacket& request) {
        ++asked;
        client->send(WSPacket(WSAction::sudoResponse,
                              WSPacket::Payload{{"encryptedPassword", *client->e2e.encryptString(user.password())}},
                              request.id()));
    };
    // Signed in once on the LAN, as a phone on the same network, it holds
    // the secret it proves itself with through the relay.
    client->connect("127.0.0.1", daemon->lanPort(), daemon->accessToken());
    ASSERT_TRUE(until([&] { return phone::RelayPhoneIdentity(keychain).load().has_value(); }, 20s)) << daemon->logs();
    client->disconnect();
    client->connect(std::nullopt, 8642, daemon->accessToken());
    ASSERT_TRUE(until([&] { return client->isReady(); }, 20s)) << client->errorMessage.value_or("") << daemon->logs();
    client->send(create);
    ASSERT_TRUE(until([&] { return !sessionId.empty(); }, 20s)) << daemon->logs();
    client->send(
        WSPacket(WSAction::terminalInput, WSPacket::Payload{{"sessionId", sessionId}, {"input", "sh ~/elevate.sh"}}));
    ASSERT_TRUE(until([&] { return output.find("0\n") != std::string::npos; }, 30s)) << output << daemon->logs();
    EXPECT_EQ(output, "0\n");
    EXPECT_EQ(asked, 1);
    client->disconnect();
    io.restart();
    io.run_for(20ms);
    expectNowhere(*daemon, user.password(), packets + phone->received);
}

}  // namespace
}  // namespace bexil
