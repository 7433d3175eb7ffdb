#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/MemoryKeychain.hpp"
#include "shared/crypto/KeyAnswerSignature.hpp"
#include "shared/phone/ConnectionManager.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/Uuid.hpp"
#include "support/LoopbackHttpClient.hpp"
#include "support/ManualClock.hpp"
#include "support/RunningProgram.hpp"
#include "support/TestBundle.hpp"
#include "support/TempFolder.hpp"
#include "support/standin/StandinBackend.hpp"
#include "support/standin/StandinMachineKey.hpp"
#include "support/standin/StandinRelay.hpp"
#include "support/standin/StandinRelayPeer.hpp"
#include "support/Eventually.hpp"

namespace bexil::phone::testing {

using namespace std::chrono_literals;
using bexil::testing::ManualClock;
using bexil::testing::RunningProgram;
using bexil::testing::StandinBackend;
using bexil::testing::StandinMachineKey;
using bexil::testing::StandinRelay;
using bexil::testing::StandinRelayPeer;
using bexil::testing::TempFolder;
using bexil::testing::writeTestBundle;

// The phone's client on the test thread, in virtual time, against the
// stand-in backend and relay running on loopback in this process.
class PhoneFixture : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        relay.start();
        backend.createUser(email, password);
        auto session = backend.signIn(email, password);
        token = session.accessToken;
        userId = session.userId;
        phone = makePhone();
    }

    void TearDown() override {
        if (phone) phone->disconnect();
        io.restart();
        io.run_for(20ms);
        phone.reset();
    }

    // A phone; another phone when given a keychain of its own.
    std::shared_ptr<ConnectionManager> makePhone(std::shared_ptr<MemoryKeychain> own = nullptr) {
        return ConnectionManager::create({io.get_executor(), clock, own ? own : keychain, relay.url(), nullptr,
                                          [this] { return publishedMachineKey(); }});
    }

    // The key published for `pairedMachine`, read with the phone's sign-in
    // as the phone app reads it.
    boost::asio::awaitable<std::optional<Bytes>> publishedMachineKey() {
        auto reply = bexil::testing::LoopbackHttpClient(backend.port())
                         .send("GET", "/rest/v1/machine_tokens?select=public_key&machine_id=eq." + pairedMachine,
                               {{"apikey", backend.anonKey()}, {"Authorization", "Bearer " + token}});
        if (reply.status != 200) co_return std::nullopt;
        auto rows = reply.json();
        if (!rows.is_array() || rows.as_array().empty()) co_return std::nullopt;
        co_return decodePublishedMachineKey(rows.as_array()[0].as_object().at("public_key").as_string());
    }

    // Runs the phone's executor until `done` holds or the real time runs out.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = bexil::testing::scaled(10s)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
        }
        return done();
    }
    void pump(std::chrono::milliseconds time = 50ms) {
        io.restart();
        io.run_for(time);
    }
    void advance(Clock::Duration delay) {
        io.restart();
        clock->advance(delay, &io);
        io.poll();
    }

    // The packets the relay carried from the phone, in order.
    std::vector<WSPacket> phonePassages() const {
        std::vector<WSPacket> packets;
        for (auto& passage : relay.passages())
            if (passage.from == StandinRelay::Role::client && !passage.binary)
                packets.push_back(WSPacket::decode(passage.data));
        return packets;
    }

    const std::string email = "phone@example.test";
    const std::string password = "correct-horse";
    StandinBackend backend;
    StandinRelay relay{backend};
    std::string token, userId;
    // The machine the phone pairs with.
    std::string pairedMachine;

    boost::asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::shared_ptr<ConnectionManager> phone;
};

// A hand-made Mac on the stand-in relay: its row and machine key published,
// logged in, so the test speaks for the daemon.
class HandMadeMacFixture : public PhoneFixture {
protected:
    void SetUp() override {
        PhoneFixture::SetUp();
        machineId = newUuidText();
        pairedMachine = machineId;
        post("/rest/v1/machines", {{"id", machineId}, {"hostname", "test-mac"}}, 201);
        post("/rest/v1/rpc/register_machine_public_key",
             {{"p_machine_id", machineId}, {"p_public_key", machineKey.publicKeyHexText()}}, 204);
        mac = logIn();
    }

    std::unique_ptr<StandinRelayPeer> logIn() {
        auto peer = StandinRelayPeer::machine(
            relay.url(), machineKey.authFrame(token, uuidLower(*parseUuid(machineId)), uuidLower(*parseUuid(userId)),
                                              StandinMachineKey::nowMs()));
        auto ack = peer->nextPacket();
        EXPECT_TRUE(ack && ack->action() == WSAction::pong);
        return peer;
    }

    void post(std::string_view target, const boost::json::object& body, int status) {
        auto reply = bexil::testing::LoopbackHttpClient(backend.port())
                         .send("POST", target,
                               {{"apikey", backend.anonKey()},
                                {"Authorization", "Bearer " + token},
                                {"Content-Type", "application/json"}},
                               boost::json::serialize(body));
        ASSERT_EQ(reply.status, status) << reply.body;
    }

    // The machine key's word on a key answer: the phone's key and the Mac's.
    std::string machineSignature(const WSPacket& exchange, std::string_view macKey,
                                 const StandinMachineKey* signer = nullptr) const {
        auto text = keyAnswerSignedText(*exchange.value("e2ePublicKey"), macKey);
        return base64Encode((signer ? *signer : machineKey).sign(asBytes(text)));
    }

    // The phone on the relay, told that its Mac is online.
    void linkUp() {
        phone->connect(std::nullopt, 8642, token);
        ASSERT_TRUE(until([&] { return phone->isConnected; }));
    }

    std::string machineId;
    StandinMachineKey machineKey;
    std::unique_ptr<StandinRelayPeer> mac;
};

// `bexil --headless` as a real process in a test bundle whose Info.plist
// names the stand-in backend and relay, signed in as the phone's user, with
// the pairing it showed; the phone is given that pairing's token, as a phone
// that has scanned the QR code, unless a test says otherwise.
class DaemonFixture : public PhoneFixture {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        PhoneFixture::SetUp();
        for (auto name : {"home", "data", "config", "runtime", "bundle"}) fs::create_directories(root / name);
        fs::permissions(root / "runtime", fs::perms::owner_all);
        writeTestBundle(root / "bundle", BEXIL_PROGRAM, backend.baseUrl(), backend.anonKey(), relay.url());
        auto signIn = RunningProgram::run((root / "bundle" / "bexil").string(), {"sign-in", "--email", email},
                                          environment(), password + "\n", bexil::testing::scaled(30s));
        ASSERT_TRUE(signIn.status && signIn.status->code == 0) << signIn.errorText;
        startDaemon();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(relay.waitForAcceptedMachineLogins(1, bexil::testing::scaled(30s))) << daemon->errorText();
        pairedMachine = relay.lastMachineLogin()->machineId;
        phone->usePairingToken(pairingToken);
    }

    // The daemon, started anew; its pairing and LAN port are read again.
    void startDaemon() {
        daemon = std::make_unique<RunningProgram>((root / "bundle" / "bexil").string(),
                                                  std::vector<std::string>{"--headless", "--lan-port", "0", "--pair"},
                                                  environment());
        daemon->closeInput();
        auto port = daemon->waitForLine("LAN port: ", bexil::testing::scaled(30s));
        auto printed = daemon->waitForLine("Certificate fingerprint: ", bexil::testing::scaled(5s));
        ASSERT_TRUE(port && printed) << daemon->errorText();
        lanPort = static_cast<std::uint16_t>(std::stoi(*port));
        fingerprint = *printed;
        ASSERT_TRUE(daemon->waitForLine("Running; stop with Ctrl-C", bexil::testing::scaled(30s)))
            << daemon->errorText();
        auto link = daemon->waitForLine("Pairing link: ", bexil::testing::scaled(1s));
        auto code = daemon->waitForLine("Connection code: ", bexil::testing::scaled(1s));
        ASSERT_TRUE(link && code) << daemon->errorText();
        auto at = link->find("&t=");
        ASSERT_NE(at, std::string::npos) << *link;
        pairingToken = link->substr(at + 3);
        connectionCode = *code;
    }

    void TearDown() override {
        PhoneFixture::TearDown();
        if (HasFailure() && daemon) std::cerr << "--- bexil --headless:\n" << daemon->errorText();
        if (daemon) {
            daemon->signal(ProcessSignal::terminate);
            daemon->waitForExit(10s);
        }
    }

    EnvironmentMap environment() const {
        auto variables = RunningProgram::inheritedVariables();
        variables["HOME"] = (root / "home").string();
        variables["XDG_DATA_HOME"] = (root / "data").string();
        variables["XDG_CONFIG_HOME"] = (root / "config").string();
        variables["XDG_RUNTIME_DIR"] = (root / "runtime").string();
        return variables;
    }

    // The answer to `request`, received through the client's listeners.
    std::optional<WSPacket> ask(const WSPacket& request) {
        std::optional<WSPacket> answer;
        phone->addPacketListener("answer", [&](const WSPacket& packet) {
            if (packet.id() == request.id()) answer = packet;
        });
        phone->send(request);
        until([&] { return answer.has_value(); }, bexil::testing::scaled(5s));
        phone->removePacketListener("answer");
        return answer;
    }

    TempFolder root{"bexil-phone"};
    std::unique_ptr<RunningProgram> daemon;
    std::uint16_t lanPort = 0;
    std::string fingerprint;
    // What the daemon showed: the QR link's token and the code, as printed.
    std::string pairingToken;
    std::string connectionCode;
};

}  // namespace bexil::phone::testing
