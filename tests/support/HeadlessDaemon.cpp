#include "support/HeadlessDaemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "shared/util/Base64.hpp"
#include "support/DaemonHarness.hpp"
#include "support/TestBundle.hpp"

namespace bexil::testing {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Time still to wait, never negative. With a deadline 250 ms away and 100 ms spent on skipped
// packets, the next wait gets 150 ms; a remainder under one millisecond becomes 0.
std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return 0ms;
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

// Packets the relay speaks for itself. They come unsealed, so a phone must not take them for a
// daemon that forgot to encrypt.
bool isRelayOwn(WSAction action) {
    return action == WSAction::relayMachineOnline || action == WSAction::relayMachineOffline ||
           action == WSAction::relayNoClients;
}

}  // namespace

HeadlessDaemon::HeadlessDaemon(Options options) : options_(std::move(options)) {
    // These folders become the daemon's HOME and XDG directories, which keeps it off the real
    // user's files. The runtime folder is then closed to others, as XDG_RUNTIME_DIR is meant to
    // be.
    for (auto name : {"home", "data", "config", "runtime", "bundle"}) fs::create_directories(root() / name);
    ::chmod((root() / "runtime").c_str(), 0700);

    standin_ = std::make_unique<RunningProgram>(options_.standinProgram,
                                                std::vector<std::string>{"--backend-port", "0", "--relay-port", "0"},
                                                RunningProgram::inheritedVariables());
    auto backendLine = standin_->waitForLine("backend listening on 127.0.0.1:", scaled(20s));
    auto relayLine = standin_->waitForLine("relay listening on 127.0.0.1:", scaled(5s));
    if (!backendLine || !relayLine) throw std::runtime_error("the stand-in did not start: " + standin_->errorText());
    backendPort_ = static_cast<std::uint16_t>(std::stoi(*backendLine));
    relayUrl_ = "ws://127.0.0.1:" + *relayLine + "/ws";

    writeTestBundle(root() / "bundle", options_.program, "http://127.0.0.1:" + std::to_string(backendPort_), kAnonKey,
                    relayUrl_);

    auto account = json::serialize(json::object{{"email", kEmail}, {"password", kPassword}});
    // The account must exist before the program can sign in to it.
    auto signUp = backend().send("POST", "/auth/v1/signup",
                                 {{"apikey", kAnonKey}, {"Content-Type", "application/json"}}, account);
    if (signUp.status != 200) throw std::runtime_error("sign-up failed: " + signUp.body);
    // The password goes in through standard input, ended by a newline, as if typed at a prompt. A
    // missing exit status counts as a failure, like a non-zero code.
    auto signIn = run({"sign-in", "--email", kEmail}, std::string(kPassword) + "\n");
    if (!signIn.status || signIn.status->code != 0) throw std::runtime_error("sign-in failed: " + signIn.errorText);
    // A second sign-in to the same account, whose token serves the phones as well as rows() and
    // contexts().
    auto token = backend().send("POST", "/auth/v1/token?grant_type=password",
                                {{"apikey", kAnonKey}, {"Content-Type", "application/json"}}, account);
    if (token.status != 200) throw std::runtime_error("the phone's sign-in failed: " + token.body);
    accessToken_ = std::string(token.json().as_object().at("access_token").as_string());
}

HeadlessDaemon::~HeadlessDaemon() {
    if (daemon_) {
        daemon_->signal(ProcessSignal::terminate);
        daemon_->waitForExit(scaled(6s));
    }
}

EnvironmentMap HeadlessDaemon::environment() const {
    auto variables = RunningProgram::inheritedVariables();
    variables["HOME"] = home().string();
    variables["XDG_DATA_HOME"] = (root() / "data").string();
    variables["XDG_CONFIG_HOME"] = (root() / "config").string();
    variables["XDG_RUNTIME_DIR"] = (root() / "runtime").string();
    // Applied last, so a test's own variables win over the ones set above.
    for (const auto& [name, value] : options_.environment) variables[name] = value;
    return variables;
}

// Runs the bundled program once to its end, in the same environment as the daemon, so both work on
// the same folders.
RunningProgram::Result HeadlessDaemon::run(std::vector<std::string> arguments, std::string input) const {
    // The bound is generous: a sanitizer build starts slowly on a busy machine.
    return RunningProgram::run((root() / "bundle" / "bexil").string(), std::move(arguments), environment(),
                               std::move(input), scaled(30s));
}

// Starts the daemon and returns once it has reported that it is running; throws with its error
// output if an expected line does not come in time.
void HeadlessDaemon::start() {
    std::vector<std::string> arguments{"--headless", "--lan-port", "0"};
    arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
    std::string program = (root() / "bundle" / "bexil").string();
    // Changing user needs root. For uid and gid 1000 the command becomes setpriv --reuid=1000
    // --regid=1000 --clear-groups -- <bundle>/bexil --headless --lan-port 0, with the test's
    // arguments after it.
    if (auto user = options_.runAs) {
        auto give = [&](const fs::path& path) {
            // lchown changes a symbolic link itself, not the file it points to, which may lie
            // outside this folder.
            if (::lchown(path.c_str(), user->uid, user->gid) != 0)
                throw std::runtime_error("cannot hand " + path.string() + " to the daemon's user");
        };
        // The iterator below does not yield the root folder itself. The whole tree is handed over
        // because the constructor created it, sign-in files included, as the current user.
        give(root());
        for (const auto& entry : fs::recursive_directory_iterator(root())) give(entry.path());
        std::vector<std::string> wrapped{"--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
                                         "--clear-groups", "--", program};
        wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
        arguments = std::move(wrapped);
        program = "/usr/bin/setpriv";
    }
    daemon_ = std::make_unique<RunningProgram>(program, arguments, environment());
    daemon_->closeInput();
    auto port = daemon_->waitForLine("LAN port: ", scaled(20s));
    auto fingerprint = daemon_->waitForLine("Certificate fingerprint: ", scaled(5s));
    auto machine = daemon_->waitForLine("Machine: ", scaled(20s));
    // The wait for the last line is skipped if an earlier one is missing, and the fields below are
    // set only after all four were seen.
    if (!port || !fingerprint || !machine || !daemon_->waitForLine("Running; stop with Ctrl-C", scaled(10s)))
        throw std::runtime_error("bexil --headless did not start: " + daemon_->errorText());
    lanPort_ = static_cast<std::uint16_t>(std::stoi(*port));
    fingerprint_ = *fingerprint;
    machineId_ = *machine;
}

// Reads with the phone's token, so it sees what that account may see. A status other than 200
// fails the test without stopping it and gives an empty array.
json::array HeadlessDaemon::rows(const std::string& target) const {
    auto reply = backend().send("GET", target, {{"apikey", kAnonKey}, {"Authorization", "Bearer " + accessToken_}});
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    if (reply.status != 200) return {};
    return reply.json().as_array();
}

// The listing supplies the ids and a further request fetches each context: three contexts take
// four requests. One that cannot be fetched fails the test and is left out, so the result may be
// shorter than the list.
json::array HeadlessDaemon::contexts() const {
    auto call = [&](const json::object& body) -> std::optional<json::object> {
        auto reply = backend().send(
            "POST", "/functions/v1/ultracontext-proxy",
            {{"apikey", kAnonKey}, {"Authorization", "Bearer " + accessToken_}, {"Content-Type", "application/json"}},
            json::serialize(body));
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (reply.status != 200) return std::nullopt;
        return reply.json().as_object();
    };
    auto list = call({{"action", "list"}});
    if (!list) return {};
    json::array full;
    for (auto& context : list->at("data").as_array())
        if (auto one = call({{"action", "get"}, {"id", context.at("id")}})) full.push_back(std::move(*one));
    return full;
}

// Connects straight to the daemon's TLS port and returns a phone that is already authenticated;
// throws if the answer is anything but authSuccess.
std::unique_ptr<TlsWsClient> HeadlessDaemon::lanPhone() {
    auto phone = std::make_unique<TlsWsClient>();
    phone->connect("127.0.0.1", lanPort_);
    auto answer = phone->authenticate(accessToken_);
    if (!answer || answer->action() != WSAction::authSuccess)
        throw std::runtime_error("the LAN phone was not let in: " + (answer ? answer->encode() : "no answer"));
    return phone;
}

std::unique_ptr<HeadlessDaemon::RelayPhone> HeadlessDaemon::relayPhone() {
    // Signed in once on the LAN, the phone holds the secret it proves itself
    // with through the relay.
    std::string phoneId, secret;
    {
        // Lives only in this block, so the LAN client is gone before the phone joins through the
        // relay.
        TlsWsClient lan;
        lan.connect("127.0.0.1", lanPort_);
        auto answer = lan.authenticate(accessToken_);
        if (!answer || !answer->value("relayPhoneId") || !answer->value("relayPhoneSecret"))
            throw std::runtime_error("the LAN sign-in gave no relay secret");
        phoneId = *answer->value("relayPhoneId");
        secret = *answer->value("relayPhoneSecret");
    }
    auto phone = std::make_unique<RelayPhone>();
    phone->peer_ = StandinRelayPeer::phone(relayUrl_, accessToken_);
    // The key exchange needs the daemon at the other end, so the phone first waits until the relay
    // reports it online.
    if (!phone->peer_->waitForPacket(WSAction::relayMachineOnline, scaled(10s)))
        throw std::runtime_error("the relay never said the machine is online");
    // Sent through the peer directly: no shared key exists yet, so RelayPhone::send(), which
    // seals, cannot be used.
    phone->peer_->send(
        WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", phone->key_.publicKeyBase64()}}));
    auto exchange = phone->peer_->waitForPacket(WSAction::e2eKeyExchangeResponse, scaled(10s));
    if (!exchange || !exchange->value("e2ePublicKey") ||
        !phone->key_.deriveSharedSecret(std::string(*exchange->value("e2ePublicKey"))))
        throw std::runtime_error("the key exchange through the relay failed");
    // The proof ties the LAN secret to this key exchange by taking in both sides' key material,
    // along with the token and the phone id.
    phone->peer_->send(DaemonHarness::relayProof(phone->key_, *exchange->value("e2ePublicKey"), *base64Decode(secret),
                                                 accessToken_, phoneId));
    // waitFor() takes only sealed packets from the daemon, so an authSuccess sent in the clear
    // would not count here.
    if (!phone->waitFor(WSAction::authSuccess, scaled(10s)))
        throw std::runtime_error("the daemon did not prove itself to the relay phone");
    return phone;
}

std::string HeadlessDaemon::logs() const {
    std::string text;
    if (daemon_) text += "--- bexil --headless, standard error:\n" + daemon_->errorText();
    if (standin_) text += "--- bexil-standin, standard error:\n" + standin_->errorText();
    return text;
}

void HeadlessDaemon::RelayPhone::send(const WSPacket& packet) { peer_->send(DaemonHarness::seal(key_, packet)); }

// Returns the next sealed packet, opened. Binary messages, undecodable text and the relay's own
// packets are skipped without extending the timeout.
std::optional<WSPacket> HeadlessDaemon::RelayPhone::next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto message = peer_->next(left(deadline))) {
        // Video frames are binary; only packets are opened here.
        if (message->binary) continue;
        std::optional<WSPacket> packet;
        try {
            packet = WSPacket::decode(message->data);
        } catch (const std::exception&) {
            continue;
        }
        if (isRelayOwn(packet->action())) continue;
        if (packet->action() != WSAction::e2eEncrypted) {
            // Anything else unsealed means the daemon sent plain content through the relay; the
            // test fails but reading goes on.
            ADD_FAILURE() << "unsealed from the Mac: " << packet->encode();
            continue;
        }
        return DaemonHarness::open(key_, *packet);
    }
    return std::nullopt;
}

// Packets with another action are read and dropped, so a test that needs them later must use
// next() or untilAnswer().
std::optional<WSPacket> HeadlessDaemon::RelayPhone::waitFor(WSAction action, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto packet = next(left(deadline)))
        if (packet->action() == action) return packet;
    return std::nullopt;
}

// Keeps what arrives on the way, in order, with the answer as the last element. On a timeout the
// test fails and the packets read so far are returned, so the last one is then not the answer.
std::vector<WSPacket> HeadlessDaemon::RelayPhone::untilAnswer(const std::string& id,
                                                              std::chrono::milliseconds timeout) {
    std::vector<WSPacket> opened;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto packet = next(left(deadline))) {
        opened.push_back(std::move(*packet));
        if (opened.back().id() == id) return opened;
    }
    ADD_FAILURE() << "no answer to " << id;
    return opened;
}

// The LAN counterpart of RelayPhone::waitFor(); it too drops the packets it passes over.
std::optional<WSPacket> readAction(TlsWsClient& phone, WSAction action, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto packet = phone.readPacket(left(deadline)))
        if (packet->action() == action) return packet;
    return std::nullopt;
}

// Matches the answer by packet id, not by action, so events that arrive in between are dropped and
// an error reply carrying the same id is returned too.
std::optional<WSPacket> request(TlsWsClient& phone, const WSPacket& packet, std::chrono::milliseconds timeout) {
    phone.sendPacket(packet);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto answer = phone.readPacket(left(deadline)))
        if (answer->id() == packet.id()) return answer;
    return std::nullopt;
}

}  // namespace bexil::testing
