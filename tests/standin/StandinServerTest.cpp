#include "standin/StandinTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bexil::testing {
namespace {

using boost::json::object;
namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
        : path_(fs::temp_directory_path() /
                ("bexil-standin-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StandinServerTest : public StandinFixture {};

TEST_F(StandinServerTest, RecordsEveryRequestWithDecodedPathRawQueryAndLowerCaseHeaders) {
    auto ada = account("ada@example.com");
    backend.clearRequests();
    call("PATCH", "/rest/v1/machines?id=eq.ABC&x=%26", ada.accessToken, R"({"status":"online"})",
         {{"X-Client-Info", "tests"}});
    auto recorded = backend.requests();
    ASSERT_EQ(recorded.size(), 1u);
    auto& r = recorded.front();
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.target, "/rest/v1/machines?id=eq.ABC&x=%26");
    EXPECT_EQ(r.path, "/rest/v1/machines");
    EXPECT_EQ(r.query, "id=eq.ABC&x=%26");
    EXPECT_EQ(r.headers.at("x-client-info"), "tests");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + ada.accessToken);
    EXPECT_EQ(r.body, R"({"status":"online"})");
    backend.clearRequests();
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(StandinServerTest, FaultsMatchAPathPrefixAndWearOff) {
    auto ada = account("ada@example.com");
    backend.injectFault({.pathPrefix = "/rest/v1/machines", .status = 503, .remaining = 1});
    auto failed = call("GET", "/rest/v1/machines", ada.accessToken);
    EXPECT_EQ(failed.status, 503);
    EXPECT_TRUE(failed.json().is_object());
    EXPECT_EQ(call("GET", "/rest/v1/machines", ada.accessToken).status, 200);

    backend.injectFault({.pathPrefix = "/rest/v1/", .malformedBody = true});
    auto garbled = call("GET", "/rest/v1/profiles", ada.accessToken);
    EXPECT_EQ(garbled.status, 200);
    EXPECT_THROW(garbled.json(), std::exception);
    EXPECT_EQ(call("GET", "/auth/v1/user", ada.accessToken).status, 200);  // another prefix
    // The fault stays until cleared; a write still takes place under a garbled answer.
    EXPECT_THROW(callJson("POST", "/rest/v1/machines", ada.accessToken, object{{"hostname", "m"}}).json(),
                 std::exception);
    EXPECT_EQ(backend.rows("machines").size(), 1u);
    backend.clearFaults();
    EXPECT_NO_THROW(call("GET", "/rest/v1/profiles", ada.accessToken).json());

    backend.injectFault({.pathPrefix = "/functions/v1/", .delay = std::chrono::milliseconds(150), .remaining = 1});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("POST", "/functions/v1/send-email", ada.accessToken, "{}").status, 400);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    backend.injectFault({.pathPrefix = "/auth/v1/token", .remaining = 1, .closeConnection = true});
    EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password", {},
                   R"({"email":"ada@example.com","password":"secret-pass"})")
                  .status,
              0);
    EXPECT_EQ(backend.requests().back().path, "/auth/v1/token");
}

TEST(StandinStateFile, AccountsRowsAndSessionsSurviveARestart) {
    TempDir dir;
    auto file = dir.path() / "state.json";
    StandinBackend::IssuedSession session;
    {
        StandinBackend first({.stateFile = file});
        first.start();
        first.createUser("demo@example.com", "demo-password");
        session = first.signIn("demo@example.com", "demo-password");
        first.insertRow("machines", object{{"user_id", session.userId}, {"hostname", "demo-mac"}});
    }
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto text = readFile(file);
    for (auto secret : {std::string("demo-password"), session.accessToken, session.refreshToken})
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret is stored in the clear";

    StandinBackend second({.stateFile = file});
    second.start();
    EXPECT_EQ(second.userIdForToken(session.accessToken), session.userId);
    EXPECT_EQ(second.signIn("demo@example.com", "demo-password").userId, session.userId);
    ASSERT_EQ(second.rows("machines").size(), 1u);
    EXPECT_EQ(second.rows("machines").at(0).at("hostname"), "demo-mac");
    LoopbackHttpClient client(second.port());
    auto refreshed = client.send("POST", "/auth/v1/token?grant_type=refresh_token", {{"apikey", second.anonKey()}},
                                 boost::json::serialize(object{{"refresh_token", session.refreshToken}}));
    EXPECT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));

    std::ofstream(file) << "{\"users\": [";
    EXPECT_THROW(StandinBackend({.stateFile = file}), std::runtime_error);
}

// The executable, run as a child process with its output on a pipe.
class StandinProcess {
public:
    explicit StandinProcess(std::vector<std::string> args, bool quiet = false) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string exe = std::string(BEXIL_BINARY_DIR) + "/bexil-standin";
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + exe);
        }
    }
    ~StandinProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // Output up to the next line feed, or what came before the time ran out.
    std::string readLine(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (::poll(&p, 1, int(std::max<long>(1, left.count()))) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            line.push_back(c);
            if (c == '\n') break;
        }
        return line;
    }

    std::string rest() {
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(out_, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
        return text;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or -1 when it did not end in time.
    int wait(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10'000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(StandinExecutable, PrintsOneReadyLineServesAndStopsCleanlyOnSigterm) {
    TempDir dir;
    for (int signal : {SIGTERM, SIGINT}) {
        StandinProcess process({"--backend-port", "0", "--anon-key", "key-from-the-command-line", "--state",
                                (dir.path() / "state.json").string()});
        auto line = process.readLine(std::chrono::seconds(20));
        const std::string prefix = "backend listening on 127.0.0.1:";
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("\n")) << line;
        auto port = std::uint16_t(std::stoi(line.substr(prefix.size())));

        LoopbackHttpClient client(port);
        auto signUp = client.send("POST", "/auth/v1/signup", {{"apikey", "key-from-the-command-line"}},
                                  signal == SIGTERM ? R"({"email":"a@b.co","password":"secret-pass"})" : "{}");
        EXPECT_EQ(signUp.status, signal == SIGTERM ? 200 : 422);
        EXPECT_EQ(client.send("GET", "/rest/v1/machines", {{"apikey", "standin-anon-key"}}).status, 401);

        process.signal(signal);
        EXPECT_EQ(process.wait(std::chrono::seconds(20)), 0);
        EXPECT_EQ(process.rest(), "");
    }
    EXPECT_TRUE(fs::exists(dir.path() / "state.json"));
}

TEST(StandinExecutable, RefusesAMissingOrMalformedPort) {
    for (auto args : {std::vector<std::string>{"--anon-key", "k"}, {"--backend-port", "99999"}}) {
        StandinProcess process(args, true);
        EXPECT_EQ(process.wait(std::chrono::seconds(20)), 2);
        EXPECT_EQ(process.rest(), "");
    }
}

}  // namespace
}  // namespace bexil::testing
