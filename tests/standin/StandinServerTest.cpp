#include "standin/StandinTestSupport.hpp"
#include "support/RunningProgram.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bexil::testing {
namespace {

using boost::json::object;
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error, and a search for secrets in it
// would then pass. That is why the caller asserts that the file exists first.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StandinServerTest : public StandinFixture {};

TEST_F(StandinServerTest, RecordsEveryRequestWithDecodedPathRawQueryAndLowerCaseHeaders) {
    auto ada = account("ada@example.com");
    // Drops whatever was recorded so far, so the count of exactly one below can come from the
    // PATCH alone.
    backend.clearRequests();
    // The query holds an encoded ampersand: decoding would turn x=%26 into x=&, so comparing the
    // recorded query shows that it is kept raw.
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

    // With no status set the answer stays 200, so the damage shows up when json() parses the body
    // and throws.
    backend.injectFault({.pathPrefix = "/rest/v1/", .malformedBody = true});
    auto garbled = call("GET", "/rest/v1/profiles", ada.accessToken);
    EXPECT_EQ(garbled.status, 200);
    EXPECT_THROW(garbled.json(), std::exception);
    EXPECT_EQ(call("GET", "/auth/v1/user", ada.accessToken).status, 200);  // another prefix
    // The fault stays until cleared; a write still takes place under a garbled answer.
    EXPECT_THROW(callJson("POST", "/rest/v1/machines", ada.accessToken, object{{"hostname", "m"}}).json(),
                 std::exception);
    // Read from the backend object, not over HTTP, so the fault still in force can't garble this
    // check.
    EXPECT_EQ(backend.rows("machines").size(), 1u);
    backend.clearFaults();
    EXPECT_NO_THROW(call("GET", "/rest/v1/profiles", ada.accessToken).json());

    // The fault sets no status, so the 400 is the endpoint's own answer to the empty object: the
    // delay postpones normal handling and doesn't replace it.
    backend.injectFault({.pathPrefix = "/functions/v1/", .delay = std::chrono::milliseconds(150), .remaining = 1});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("POST", "/functions/v1/send-email", ada.accessToken, "{}").status, 400);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    backend.injectFault({.pathPrefix = "/auth/v1/token", .remaining = 1, .closeConnection = true});
    // The credentials are right, so the failure comes from the dropped connection, which the
    // client reports as status 0. The request is recorded even though it gets no answer.
    EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password", {},
                   R"({"email":"ada@example.com","password":"secret-pass"})")
                  .status,
              0);
    EXPECT_EQ(backend.requests().back().path, "/auth/v1/token");
}

TEST(StandinStateFile, AccountsRowsAndSessionsSurviveARestart) {
    TempFolder dir("bexil-standin");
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
    // An exact match on mode 0600: a file with 0644 would add group and others read bits and fail.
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

    // The temporary stream truncates the file and closes it at the end of this statement, so the
    // broken JSON is on disk before the next line. The constructor itself must throw, without
    // waiting for start().
    std::ofstream(file) << "{\"users\": [";
    EXPECT_THROW(StandinBackend({.stateFile = file}), std::runtime_error);
}

// The executable, run as a child process.
RunningProgram standinProcess(std::vector<std::string> arguments) {
    return RunningProgram(std::string(BEXIL_BINARY_DIR) + "/bexil-standin", std::move(arguments),
                          RunningProgram::inheritedVariables());
}

// The exit code, or -1 when it did not end in time or ended by a signal.
int exitCode(RunningProgram& process) {
    // A real POSIX exit code lies between 0 and 255, so -1 can't be mistaken for one in a
    // comparison.
    auto status = process.waitForExit(std::chrono::seconds(20));
    return status && status->exited ? status->code : -1;
}

TEST(StandinExecutable, PrintsOneReadyLineServesAndStopsCleanlyOnSigterm) {
    TempFolder dir("bexil-standin");
    // Both rounds share one state file, so the account signed up in the SIGTERM round is still
    // stored in the SIGINT round. That round therefore posts an empty object and expects 422.
    for (int signal : {SIGTERM, SIGINT}) {
        auto process = standinProcess({"--backend-port", "0", "--anon-key", "key-from-the-command-line", "--state",
                                       (dir.path() / "state.json").string()});
        auto portText =
            process.waitForLine("backend listening on 127.0.0.1:", bexil::testing::scaled(std::chrono::seconds(20)));
        ASSERT_TRUE(portText) << process.errorText();
        auto port = std::uint16_t(std::stoi(*portText));

        LoopbackHttpClient client(port);
        auto signUp = client.send("POST", "/auth/v1/signup", {{"apikey", "key-from-the-command-line"}},
                                  signal == SIGTERM ? R"({"email":"a@b.co","password":"secret-pass"})" : "{}");
        EXPECT_EQ(signUp.status, signal == SIGTERM ? 200 : 422);
        EXPECT_EQ(client.send("GET", "/rest/v1/machines", {{"apikey", "standin-anon-key"}}).status, 401);

        process.signal(signal == SIGTERM ? ProcessSignal::terminate : ProcessSignal::interrupt);
        // Zero shows that the program handled the signal and exited by itself; dying from the
        // signal would give -1.
        EXPECT_EQ(exitCode(process), 0);
        EXPECT_EQ(process.outputLines().size(), 1u);
    }
    EXPECT_TRUE(fs::exists(dir.path() / "state.json"));
}

TEST(StandinExecutable, RefusesAMissingOrMalformedPort) {
    // The first entry spells out the vector type so that the bare list after it converts to the
    // same type. It lacks a port, and the second names one above 65535.
    for (auto args : {std::vector<std::string>{"--anon-key", "k"}, {"--backend-port", "99999"}}) {
        auto process = standinProcess(args);
        EXPECT_EQ(exitCode(process), 2);
        EXPECT_TRUE(process.outputLines().empty());
    }
}

}  // namespace
}  // namespace bexil::testing
