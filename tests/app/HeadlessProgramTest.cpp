// The bexil program as a user runs it: a real process in a test bundle whose
// Info.plist points at the stand-in backend and relay, themselves a real
// process on loopback. Each test has its own stand-in and its own HOME.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/linux/FileKeychain.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/Uuid.hpp"
#include "support/DaemonHarness.hpp"
#include "support/LoopbackFiles.hpp"
#include "support/LoopbackHttpClient.hpp"
#include "support/RunningProgram.hpp"
#include "support/TempFolder.hpp"
#include "support/TestBundle.hpp"
#include "support/CertificateFingerprint.hpp"
#include "support/TlsWsClient.hpp"
#include "support/standin/StandinRelayPeer.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::DaemonHarness;
using testing::fingerprintOf;
using testing::LoopbackHttpClient;
using testing::RunningProgram;

constexpr const char* kAnonKey = "standin-anon-key";
constexpr const char* kLanAddress = "192.168.77.7";

// "\x" and lower-case hex, as the tables answer bytea columns.
std::optional<Bytes> byteaBytes(std::string_view text) {
    // The prefix alone is valid and gives no bytes; an odd length is refused because each byte
    // takes two digits. As an example, "\x04ff" gives 0 * 16 + 4 = 4 and then 15 * 16 + 15 = 255.
    // Upper-case digits are refused as well.
    if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    for (std::size_t i = 2; i < text.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

bool isP256PublicKey(const Bytes& der) {
    const unsigned char* p = der.data();
    // d2i_PUBKEY moves p past what it has read, while der stays as it is. That is what lets the
    // comparison of p with the end of der below refuse a key with bytes left over behind it.
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (!key) return false;
    char group[64] = {};
    std::size_t length = 0;
    // The group is asked for only once the key is known to be an elliptic curve key. "prime256v1"
    // is OpenSSL's name for P-256.
    bool ok = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
              EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length) == 1 &&
              std::string(group) == "prime256v1" && p == der.data() + der.size();
    EVP_PKEY_free(key);
    return ok;
}

// The next packet with that action from a LAN phone, skipping others.
std::optional<WSPacket> readAction(testing::TlsWsClient& phone, WSAction action) {
    // One deadline covers all reads, so a stream of other packets cannot stretch the wait. Packets
    // skipped on the way are gone, so a caller after two actions has to ask for them in the order
    // they arrive.
    auto deadline = std::chrono::steady_clock::now() + bexil::testing::scaled(5s);
    while (std::chrono::steady_clock::now() < deadline) {
        auto packet = phone.readPacket(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!packet) return std::nullopt;
        if (packet->action() == action) return packet;
    }
    return std::nullopt;
}

// The relay writes these packets itself and they come unsealed, so they are exempt from the rule
// that everything from the Mac is sealed.
bool isRelayOwn(WSAction action) {
    return action == WSAction::relayMachineOnline || action == WSAction::relayMachineOffline ||
           action == WSAction::relayNoClients;
}

// What a phone on the relay receives until `until` holds for one of them or
// the time runs out, envelopes opened with its key; fails when anything from
// the Mac comes unsealed.
std::vector<WSPacket> openRelayPackets(testing::StandinRelayPeer& phone, const E2ECrypto& key,
                                       const std::function<bool(const WSPacket&)>& until,
                                       std::chrono::milliseconds limit) {
    std::vector<WSPacket> opened;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Each turn takes the time once and waits only for what is left until the deadline. When
    // `until` holds, the packet that met it is the last in the result; after a timeout the last
    // one is just whatever came last, so a caller has to look at it to tell the two apart.
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        auto packet = phone.nextPacket(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        if (!packet) break;
        if (isRelayOwn(packet->action())) continue;
        // An unsealed packet marks the test as failed but does not end the reading, so later ones
        // are reported too.
        if (packet->action() != WSAction::e2eEncrypted) {
            ADD_FAILURE() << "unsealed from the Mac: " << packet->encode();
            continue;
        }
        opened.push_back(DaemonHarness::open(key, *packet));
        if (until(opened.back())) break;
    }
    return opened;
}

std::vector<WSPacket> openUntilAnswer(testing::StandinRelayPeer& phone, const E2ECrypto& key, const std::string& id) {
    auto opened = openRelayPackets(
        phone, key, [&](const WSPacket& p) { return p.id() == id; }, bexil::testing::scaled(5s));
    // An empty list means that no answer came, with the failure already recorded. Otherwise the
    // answer is last, and the packets before it are kept so that a caller can look among them for
    // something that should not be there.
    if (opened.empty() || opened.back().id() != id) {
        ADD_FAILURE() << "no answer to " << id;
        return {};
    }
    return opened;
}

class HeadlessProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto name : {"home", "data", "config", "runtime", "bundle"}) fs::create_directories(root / name);
        ::chmod((root / "runtime").c_str(), 0700);

        standin = std::make_unique<RunningProgram>(BEXIL_STANDIN_PROGRAM,
                                                   std::vector<std::string>{"--backend-port", "0", "--relay-port", "0"},
                                                   RunningProgram::inheritedVariables());
        auto backendLine = standin->waitForLine("backend listening on 127.0.0.1:", bexil::testing::scaled(20s));
        auto relayLine = standin->waitForLine("relay listening on 127.0.0.1:", bexil::testing::scaled(5s));
        ASSERT_TRUE(backendLine && relayLine) << standin->errorText();
        backendPort = static_cast<std::uint16_t>(std::stoi(*backendLine));
        relayUrl = "ws://127.0.0.1:" + *relayLine + "/ws";

        // The bundle holds the backend and relay addresses, so it can be written only now that
        // both ports are known.
        testing::writeTestBundle(root / "bundle", BEXIL_PROGRAM, "http://127.0.0.1:" + std::to_string(backendPort),
                                 kAnonKey, relayUrl);
    }

    void TearDown() override {
        // Only some tests start a daemon, hence the check for null. The output is printed on
        // failure alone.
        if (HasFailure() && daemon) std::cerr << "--- bexil --headless, standard error:\n" << daemon->errorText();
        if (HasFailure() && standin) std::cerr << "--- bexil-standin, standard error:\n" << standin->errorText();
    }

    fs::path executable() const { return root / "bundle" / "bexil"; }

    // Every folder the program keeps state in lies in this test's own.
    EnvironmentMap environment() const {
        // The inherited variables come first so that the four below replace any the developer's
        // own session has set; otherwise the program would work on that user's real data.
        auto variables = RunningProgram::inheritedVariables();
        variables["HOME"] = (root / "home").string();
        variables["XDG_DATA_HOME"] = (root / "data").string();
        variables["XDG_CONFIG_HOME"] = (root / "config").string();
        variables["XDG_RUNTIME_DIR"] = (root / "runtime").string();
        return variables;
    }

    // The input is what the program reads on standard input, such as a password and its line end.
    // The result's status is empty when the program did not end in time, so callers check it
    // before they read the exit code.
    RunningProgram::Result bexil(std::vector<std::string> arguments, std::string input = {}) const {
        // The bound is generous: a sanitizer build starts slowly on a busy machine.
        return RunningProgram::run(executable().string(), std::move(arguments), environment(), std::move(input),
                                   bexil::testing::scaled(30s));
    }

    LoopbackHttpClient backend() const { return LoopbackHttpClient(backendPort); }

    struct PhoneSession {
        std::string accessToken;
        std::string userId;
    };
    // What a phone gets by signing in to the backend itself.
    PhoneSession signInOverHttp(const std::string& email, const std::string& password) const {
        auto reply = backend().send("POST", "/auth/v1/token?grant_type=password",
                                    {{"apikey", kAnonKey}, {"Content-Type", "application/json"}},
                                    json::serialize(json::object{{"email", email}, {"password", password}}));
        // EXPECT records a failure without stopping the test, so the result is an empty session
        // that the caller must check for. Reading the body of an error reply would throw instead.
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (reply.status != 200) return {};
        auto body = reply.json().as_object();
        return {std::string(body.at("access_token").as_string()),
                std::string(body.at("user").as_object().at("id").as_string())};
    }

    // The target is a path with its filter in the query, such as "/rest/v1/machines?id=eq." and an
    // id. A refused request gives an empty array, with the failure recorded.
    json::array rows(const std::string& target, const std::string& token) const {
        auto reply = backend().send("GET", target, {{"apikey", kAnonKey}, {"Authorization", "Bearer " + token}});
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        if (reply.status != 200) return {};
        return reply.json().as_array();
    }

    std::optional<json::object> machineRow(const std::string& machineId, const std::string& token) const {
        auto found = rows("/rest/v1/machines?id=eq." + machineId, token);
        // No row and several rows both give nothing, so a value here also says that the machine
        // was registered once and not twice.
        if (found.size() != 1) return std::nullopt;
        return found[0].as_object();
    }

    testing::TempFolder root{"bexil-app"};
    std::unique_ptr<RunningProgram> standin;
    std::unique_ptr<RunningProgram> daemon;
    std::uint16_t backendPort = 0;
    std::string relayUrl;
};

TEST_F(HeadlessProgramTest, AccountCommandsAnswerInOneLineAndTheirExitCode) {
    const std::string email = "dev@example.test";
    struct Step {
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
        std::vector<std::string> lines;  // standard output
        std::string errorLine;           // standard error
    };
    // The steps share one home and depend on their order. The sign-up creates the account that the
    // sign-ins use, and the sign-out leaves the state in which --headless has to refuse.
    const std::vector<Step> steps = {
        {{"sign-up", "--email", email}, "correct-horse\n", 0, {"Signed up and signed in as " + email}, ""},
        {{"sign-in", "--email", email}, "wrong-horse\n", 1, {}, "Sign-in failed: Invalid login credentials"},
        {{"sign-in", "--email", email}, "correct-horse\n", 0, {"Signed in as " + email}, ""},
        {{"sign-out"}, "", 0, {"Signed out"}, ""},
        {{"--headless"}, "", 1, {}, "Not signed in. Sign in first: bexil sign-in --email ADDRESS"},
    };
    for (const auto& step : steps) {
        auto result = bexil(step.arguments, step.input);
        std::string command;
        for (const auto& argument : step.arguments) command += argument + " ";
        // The failure text says that there was a password but does not print it.
        command += step.input.empty() ? "(no input)" : "(a password)";
        ASSERT_TRUE(result.status) << command << " did not end";
        EXPECT_TRUE(result.status->exited) << command;
        EXPECT_EQ(result.status->code, step.exitCode) << command << "\n" << result.errorText;
        EXPECT_EQ(result.lines, step.lines) << command;
        // Standard error is compared whole, so a stray log line fails the step just as a wrong
        // message does.
        EXPECT_EQ(result.errorText, step.errorLine.empty() ? "" : step.errorLine + "\n") << command;
    }
}

TEST_F(HeadlessProgramTest, AKeychainItemItCannotUseIsAOneLineErrorAndStaysAsItWas) {
    const std::string email = "dev@example.test", password = "correct-horse";
    // The account is made over HTTP and not with the program's own sign-up, so no session is in
    // the keychain when the test puts its own things there.
    auto signUp =
        backend().send("POST", "/auth/v1/signup", {{"apikey", kAnonKey}, {"Content-Type", "application/json"}},
                       json::serialize(json::object{{"email", email}, {"password", password}}));
    ASSERT_EQ(signUp.status, 200) << signUp.body;
    // The keychain object is made only to learn which file the session is kept in. Its folder
    // matches the data folder that environment() gives the program.
    auto item = FileKeychain(root / "data" / "Bexil" / "keychain").itemPath("com.bexil.macos.backend", "session");
    const std::string unreadable = "The saved session could not be read: ";
    const std::string unsaved = "The session could not be saved: ";
    struct Step {
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
        std::string errorLine;  // standard error; nothing on standard output
    };
    // A failed ASSERT leaves only this lambda, so the remaining steps of one group are skipped
    // while the next group still runs.
    auto check = [&](const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            auto result = bexil(step.arguments, step.input);
            SCOPED_TRACE(step.arguments.front());
            ASSERT_TRUE(result.status && result.status->exited) << result.errorText;
            EXPECT_EQ(result.status->code, step.exitCode);
            // The text after << is evaluated only when the check fails, so front() is not reached
            // on an empty list.
            EXPECT_TRUE(result.lines.empty()) << result.lines.front();
            EXPECT_EQ(result.errorText, step.errorLine + "\n");
        }
    };

    // A folder where the session belongs, with something in it.
    fs::create_directories(item / "notes");
    // With a file inside, the folder cannot be removed by a plain unlink or rmdir, and its loss
    // would show in the check after the commands.
    std::ofstream(item / "notes" / "todo") << "keep";
    auto folder = "The keychain item " + item.string() + " is a folder, not a file";
    // The sign-in and the sign-up fail at saving, the other two at reading, hence the two
    // prefixes. The sign-up uses a second address because the first already has an account.
    check({
        {{"sign-in", "--email", email}, password + "\n", 1, "Sign-in failed: " + unsaved + folder},
        {{"sign-up", "--email", "other@example.test"}, password + "\n", 1, "Sign-up failed: " + unsaved + folder},
        {{"sign-out"}, "", 1, "Sign-out failed: " + unreadable + folder},
        {{"--headless"}, "", 1, unreadable + folder},
    });
    EXPECT_TRUE(fs::exists(item / "notes" / "todo"));
    fs::remove_all(item);

    // A symbolic link: never followed nor removed unasked; a sign-in
    // replaces the link, not what it points at.
    std::ofstream(root / "elsewhere") << "not a session";
    fs::create_symlink(root / "elsewhere", item);
    auto link = "The keychain item " + item.string() + " is a symbolic link, not a file";
    // Both commands only read the session, so the link must still be there after them. The sign-in
    // that follows writes one and may replace it.
    check({
        {{"sign-out"}, "", 1, "Sign-out failed: " + unreadable + link},
        {{"--headless"}, "", 1, unreadable + link},
    });
    EXPECT_TRUE(fs::is_symlink(item));
    auto signIn = bexil({"sign-in", "--email", email}, password + "\n");
    ASSERT_TRUE(signIn.status);
    EXPECT_EQ(signIn.status->code, 0) << signIn.errorText;
    EXPECT_FALSE(fs::is_symlink(item));
    // Had the sign-in written through the link, this file would now hold the session.
    std::ifstream elsewhere(root / "elsewhere");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(elsewhere), {}), "not a session");

    // Damaged data others could read: reported, kept, and made private.
    fs::remove(item);
    // JSON cut off after the colon, so it can be read as a file but not parsed. The item removed
    // just before was the session saved by the sign-in.
    std::ofstream(item) << "{\"access_token\": ";
    ::chmod(item.c_str(), 0644);
    check({
        {{"--headless"}, "", 1, unreadable + "the keychain item holds no session"},
        {{"sign-out"}, "", 1, "Sign-out failed: " + unreadable + "the keychain item holds no session"},
    });
    struct stat st {};
    ASSERT_EQ(::stat(item.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits, so the mode goes from 0644
    // to exactly 0600 while the text checked below stays the same.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream damaged(item);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(damaged), {}), "{\"access_token\": ");
}

TEST_F(HeadlessProgramTest, ServesAPhoneOnTheLanAndThroughTheRelayThenGoesOfflineOnSigterm) {
    const std::string email = "mac@example.test", password = "correct-horse";
    auto signUp =
        backend().send("POST", "/auth/v1/signup", {{"apikey", kAnonKey}, {"Content-Type", "application/json"}},
                       json::serialize(json::object{{"email", email}, {"password", password}}));
    ASSERT_EQ(signUp.status, 200) << signUp.body;
    auto signIn = bexil({"sign-in", "--email", email}, password + "\n");
    ASSERT_TRUE(signIn.status && signIn.status->code == 0) << signIn.errorText;

    // An agent CLI where the user's own installs go: the phone is told of it.
    auto claude = root / "home" / ".local" / "bin" / "claude";
    fs::create_directories(claude.parent_path());
    std::ofstream(claude) << "#!/bin/sh\nexit 0\n";
    fs::permissions(claude, fs::perms::owner_all);

    // With port 0 the daemon picks a free port and prints it, which is how the test learns where
    // to connect.
    daemon = std::make_unique<RunningProgram>(
        executable().string(), std::vector<std::string>{"--headless", "--lan-port", "0", "--lan-address", kLanAddress},
        environment());
    // The daemon has to keep running with its standard input at an end, as it would without a
    // terminal.
    daemon->closeInput();
    auto lanPort = daemon->waitForLine("LAN port: ", bexil::testing::scaled(20s));
    auto fingerprint = daemon->waitForLine("Certificate fingerprint: ", bexil::testing::scaled(1s));
    auto machine = daemon->waitForLine("Machine: ", bexil::testing::scaled(20s));
    ASSERT_TRUE(lanPort && fingerprint && machine);
    ASSERT_TRUE(daemon->waitForLine("Running; stop with Ctrl-C", bexil::testing::scaled(5s)));
    // The windows' toolkit stays out of the daemon that has none.
    {
        // The maps file in /proc lists the libraries loaded into the process. The check that it is
        // not empty matters: if it could not be read, the search for the library would find
        // nothing and pass for no reason.
        std::ifstream maps("/proc/" + std::to_string(daemon->pid()) + "/maps");
        std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(mapped.empty());
        EXPECT_EQ(mapped.find("libQt6"), std::string::npos);
    }
    auto machineId = parseUuid(*machine);
    ASSERT_TRUE(machineId) << *machine;
    // The program prints the id in upper case, while the relay and the tables use lower case.
    // Going through parseUuid lets the test write whichever form each place needs.
    EXPECT_EQ(*machine, uuidUpper(*machineId));
    EXPECT_EQ(fingerprint->size(), 95u) << *fingerprint;

    auto phone = signInOverHttp(email, password);
    ASSERT_FALSE(phone.accessToken.empty());

    // A phone on the LAN: the handshake names the printed certificate.
    testing::TlsWsClient lan;
    lan.connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(*lanPort)));
    auto success = lan.authenticate(phone.accessToken);
    ASSERT_TRUE(success);
    ASSERT_EQ(success->action(), WSAction::authSuccess) << success->encode();
    ASSERT_TRUE(success->value("fingerprint"));
    EXPECT_EQ(*success->value("fingerprint"), *fingerprint);
    // The fingerprint is compared in three places: as printed, as told in the sign-in answer, and
    // as computed from the certificate that the TLS handshake presented.
    EXPECT_EQ(fingerprintOf(lan.peerCertificateDER()), *fingerprint);
    // The agents are read before the OpenClaw status because readAction throws away what it skips;
    // asking in the other order could lose the first packet.
    auto agents = readAction(lan, WSAction::agentsDetected);
    ASSERT_TRUE(agents);
    EXPECT_EQ(agents->payload(), (WSPacket::Payload{{"agents", "claude"}}));
    auto openClaw = readAction(lan, WSAction::openclawStatus);
    ASSERT_TRUE(openClaw);
    EXPECT_EQ(openClaw->value("installed"), "false");
    EXPECT_TRUE(daemon->waitForErrorText("Detected agents: [\"claude\"]"));

    WSPacket ping(WSAction::ping);
    lan.sendPacket(ping);
    auto pong = readAction(lan, WSAction::pong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->id(), ping.id());

    // An action text the protocol does not know gets no answer and leaves
    // the connection as it is; one the Mac only sends is answered as unknown.
    auto unknownText = WSPacket(WSAction::ping).encode();
    // Six characters are the word and its two quotes. Including the quotes keeps the search from
    // hitting the same letters elsewhere in the packet.
    unknownText.replace(unknownText.find("\"ping\""), 6, "\"no_such_action\"");
    lan.sendText(unknownText);
    lan.sendPacket(WSPacket(WSAction::workspaceStatus));
    // This is the first error to arrive after both packets, so its text also shows that the
    // unknown one before it was not answered with an error.
    auto error = readAction(lan, WSAction::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload(), (WSPacket::Payload{{"message", "Unknown action: workspace:status"}}));
    WSPacket secondPing(WSAction::ping);
    lan.sendPacket(secondPing);
    auto secondPong = readAction(lan, WSAction::pong);
    ASSERT_TRUE(secondPong);
    // The matching id shows that the same connection still works after both odd packets.
    EXPECT_EQ(secondPong->id(), secondPing.id());

    // A phone through the relay: the key exchange, then sealed traffic only.
    auto relayPhone = testing::StandinRelayPeer::phone(relayUrl, phone.accessToken);
    auto online = relayPhone->waitForPacket(WSAction::relayMachineOnline);
    ASSERT_TRUE(online);
    EXPECT_EQ(online->value("machine_id"), uuidLower(*machineId));

    // Each side sends its public key, and deriveSharedSecret turns the Mac's into the key used by
    // seal and open. It must therefore run before the proof and before any sealed packet below.
    E2ECrypto phoneKey;
    relayPhone->send(
        WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", phoneKey.publicKeyBase64()}}));
    auto exchange = relayPhone->waitForPacket(WSAction::e2eKeyExchangeResponse);
    ASSERT_TRUE(exchange);
    ASSERT_TRUE(exchange->value("e2ePublicKey") && exchange->value("tlsCertificate"));
    auto certificate = base64Decode(*exchange->value("tlsCertificate"));
    ASSERT_TRUE(certificate);
    // The certificate sent over the relay must be the one the LAN phone saw, so a phone can
    // compare the two.
    EXPECT_EQ(fingerprintOf(*certificate), *fingerprint);
    ASSERT_TRUE(phoneKey.deriveSharedSecret(std::string(*exchange->value("e2ePublicKey"))));
    // The phone signed in on the LAN above proves itself with the secret
    // its LAN sign-in answer gave it.
    ASSERT_TRUE(success->value("relayPhoneId") && success->value("relayPhoneSecret"));
    // The proof ties together the fresh key exchange, the access token, and the id and secret from
    // the LAN sign-in. It is sent before the first sealed request, which is answered only after
    // it.
    relayPhone->send(DaemonHarness::relayProof(phoneKey, *exchange->value("e2ePublicKey"),
                                               *base64Decode(*success->value("relayPhoneSecret")), phone.accessToken,
                                               std::string(*success->value("relayPhoneId"))));

    WSPacket relayPing(WSAction::ping);
    relayPhone->send(DaemonHarness::seal(phoneKey, relayPing));
    auto opened = openUntilAnswer(*relayPhone, phoneKey, relayPing.id());
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back().action(), WSAction::pong);

    // The plain request is dropped; the sealed one behind it is answered,
    // and nothing answers the plain one before or after.
    WSPacket plain(WSAction::ultracontextStatus);
    WSPacket sealed(WSAction::ultracontextStatus);
    relayPhone->send(plain);
    relayPhone->send(DaemonHarness::seal(phoneKey, sealed));
    opened = openUntilAnswer(*relayPhone, phoneKey, sealed.id());
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back().action(), WSAction::ultracontextStatus);
    EXPECT_EQ(opened.back().payload(), (WSPacket::Payload{{"installed", "true"}, {"status", "active"}}));
    // The condition never holds, so this collects whatever comes until the time is up. An answer
    // to the plain request that arrives late is caught this way.
    for (auto& late : openRelayPackets(
             *relayPhone, phoneKey, [](const WSPacket&) { return false; }, bexil::testing::scaled(300ms)))
        opened.push_back(std::move(late));
    for (const auto& packet : opened) EXPECT_NE(packet.id(), plain.id()) << packet.encode();

    // The machine's row and its published key.
    auto row = machineRow(uuidLower(*machineId), phone.accessToken);
    ASSERT_TRUE(row);
    // Serialized, a JSON null or a number compares as plain text and gives a readable failure,
    // where as_string() would throw. The quotes belong to the expected value.
    EXPECT_EQ(json::serialize(row->at("status")), "\"online\"");
    EXPECT_TRUE(row->at("last_seen_at").is_string()) << json::serialize(*row);
    EXPECT_EQ(json::serialize(row->at("local_ip")), std::string("\"") + kLanAddress + "\"");
    // Both ids are parsed first, so a difference in letter case does not matter.
    EXPECT_EQ(parseUuid(row->at("user_id").as_string()), parseUuid(phone.userId));
    auto tokens =
        rows("/rest/v1/machine_tokens?select=public_key&machine_id=eq." + uuidLower(*machineId), phone.accessToken);
    ASSERT_EQ(tokens.size(), 1u);
    auto publicKey = std::string(tokens[0].at("public_key").as_string());
    // The key is checked in two steps: the column's text must decode to bytes, and those bytes
    // must be a P-256 public key with nothing behind it.
    auto keyBytes = byteaBytes(publicKey);
    ASSERT_TRUE(keyBytes) << publicKey;
    EXPECT_TRUE(isP256PublicKey(*keyBytes)) << publicKey;

    // One instance per user: a sign-in link goes to the running one, and a
    // second daemon is refused. A link this program did not ask for, here a
    // good code of another account, leaves the account as it was.
    auto authorize =
        backend().send("GET",
                       "/auth/v1/authorize?provider=github&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                       "&code_challenge_method=s256&redirect_to=com.bexil.macos%3A%2F%2Flogin-callback",
                       {{"apikey", kAnonKey}});
    ASSERT_EQ(authorize.status, 302);
    auto sessionItem =
        FileKeychain(root / "data" / "Bexil" / "keychain").itemPath("com.bexil.macos.backend", "session");
    // Taken before the link is handed over and compared byte for byte afterwards, so a session
    // that was replaced or merely rewritten is noticed.
    auto sessionBefore = testing::readFile(sessionItem);
    auto handOff = bexil({authorize.header("location")});
    ASSERT_TRUE(handOff.status);
    EXPECT_EQ(handOff.status->code, 0) << handOff.errorText;
    EXPECT_EQ(handOff.lines, (std::vector<std::string>{"Handed to the running Bexil"}));
    // The second process ends once it has handed the link over, which may be before the daemon has
    // dealt with it. Waiting for the log line makes the session comparison below happen after the
    // refusal and not ahead of it.
    EXPECT_TRUE(testing::eventually(
        [&] {
            return daemon->errorText().find(
                       "Sign-in link not taken: Login failed: No sign-in is waiting for this "
                       "callback") != std::string::npos;
        },
        bexil::testing::scaled(3s), 20ms));
    EXPECT_EQ(testing::readFile(sessionItem), sessionBefore);
    // Port 0 rules out a port clash as the reason for the refusal, leaving only the instance
    // already running.
    auto second = bexil({"--headless", "--lan-port", "0"});
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 1);
    EXPECT_EQ(second.errorText, "Bexil is already running for this user\n");

    // SIGTERM: offline within 3 s, a clean exit, and both phones told.
    ASSERT_TRUE(daemon->signal(ProcessSignal::terminate));
    // Kept outside the lambda so that the last status seen is printed if the wait runs out. A
    // lookup without a row leaves the earlier value in place, and an empty status does not equal
    // "offline".
    std::optional<std::string> status;
    testing::eventually(
        [&] {
            if (auto now = machineRow(uuidLower(*machineId), phone.accessToken))
                status = std::string(now->at("status").as_string());
            return status == "offline";
        },
        bexil::testing::scaled(3s), 50ms);
    EXPECT_EQ(status, "offline");
    auto exit = daemon->waitForExit(bexil::testing::scaled(6s));
    ASSERT_TRUE(exit) << "still running 6 s after SIGTERM";
    // This tells a normal end from death by the signal itself, so the daemon must have handled
    // SIGTERM and returned 0 on its own.
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    EXPECT_NE(daemon->errorText().find("Stopping on SIGTERM"), std::string::npos);
    // The phones learn of it in different ways: the relay sends its phone a packet, while the LAN
    // phone sees its connection close.
    EXPECT_TRUE(relayPhone->waitForPacket(WSAction::relayMachineOffline, bexil::testing::scaled(3s)));
    EXPECT_TRUE(lan.waitClosed(bexil::testing::scaled(3s)));
}

}  // namespace
}  // namespace bexil
