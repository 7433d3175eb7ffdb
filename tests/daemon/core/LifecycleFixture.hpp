#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/core/MachineKeyStore.hpp"
#include "daemon/core/RelayClient.hpp"
#include "daemon/core/RelayClientLink.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/TokenChecks.hpp"
#include "support/DaemonHarness.hpp"
#include "support/SilentTcpListener.hpp"
#include "support/StandinBackendAccess.hpp"
#include "support/standin/StandinBackend.hpp"
#include "support/standin/StandinRelay.hpp"
#include "support/standin/StandinRelayPeer.hpp"

namespace bexil::testing {

// A daemon whose backend is the stand-in backend on loopback, signed in as
// a fresh user; its relay link is either the recording double or a real
// relay client talking to the stand-in relay, which checks the machine's
// signed login against the backend, or a real relay client facing a relay
// that accepts TCP and never answers.
class LifecycleTest : public ::testing::Test {
protected:
    enum class Relay { recording, real, silent };

    void SetUp() override {
        backend.start();
        signInAs("owner@standin.test");
    }

    // A new account, signed in through a new backend seam; the next
    // makeDaemon() uses it.
    void signInAs(const std::string& email) {
        accountEmail = email;
        backend.createUser(email, "correct horse");
        issued = backend.signIn(email, "correct horse");
        userId = *parseUuid(issued.userId);
        access = std::make_shared<StandinBackendAccess>(backend.port(), backend.anonKey());
        access->signIn(issued.accessToken, issued.refreshToken, userId);
    }

    DaemonHarness& makeDaemon(Relay relayKind = Relay::recording) {
        relayClient.reset();
        h.reset();
        if (relayKind == Relay::real && !relay) {
            relay = std::make_unique<StandinRelay>(backend);
            relay->start();
        }
        if (relayKind == Relay::silent && !silentRelay) silentRelay = std::make_unique<SilentTcpListener>();
        h = std::make_unique<DaemonHarness>([this, relayKind](DaemonServices& services, DaemonHarness& self) {
            services.backend = access;
            access->setBlockingExecutor(self.runtime.blockingExecutor());
            services.lanPort = 0;
            services.tokenChecks = tokenCheckLimits;
            if (certificates) services.certificates = certificates;
            if (relayKind == Relay::recording) return;
            RelayClient::Options options;
            options.relayURL = relayKind == Relay::real ? relay->url() : silentRelay->wsURL();
            options.random = [] { return 0.0; };
            options.refreshSession = [backend = access] { return refreshedToken(backend); };
            // On the main actor's thread, as the program runs it.
            relayClient = RelayClient::create(self.runtime.mainExecutor(), self.clock, std::move(options));
            services.relayClient = std::make_shared<RelayClientLink>(relayClient);
        });
        return *h;
    }

    DaemonManager& daemon() { return *h->daemon; }

    // The relay session of a phone of the account, proven with a sign-in of
    // the phone's own; the account owns the machine from now on.
    std::unique_ptr<E2ECrypto> relaySession() {
        if (!daemon().presence().ownerUserId()) daemon().presence().setOwnerUserId(userId);
        return h->establishRelaySession(backend.signIn(accountEmail, "correct horse").accessToken);
    }

    static boost::asio::awaitable<std::optional<std::string>> refreshedToken(
        std::shared_ptr<StandinBackendAccess> backend) {
        try {
            co_return co_await backend->refreshSession();
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
    }

    // The debug log's messages, without their time stamps.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::istringstream in(h->daemon->state().debugLog());
        for (std::string line; std::getline(in, line);) {
            auto end = line.find("] ");
            lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
        }
        return lines;
    }
    bool logged(const std::string& message) const {
        auto lines = logLines();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }
    std::size_t countLogged(const std::string& prefix) const {
        auto lines = logLines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); }));
    }
    // Whether `expected` appear in the log in this order (others may lie between).
    bool loggedInOrder(const std::vector<std::string>& expected) const {
        auto lines = logLines();
        auto it = lines.begin();
        for (const auto& want : expected) {
            it = std::find(it, lines.end(), want);
            if (it == lines.end()) return false;
            ++it;
        }
        return true;
    }

    // The `machines` rows of the signed-in account.
    boost::json::array machineRows() const {
        boost::json::array mine;
        for (auto& row : backend.rows("machines"))
            if (parseUuid(row.as_object().at("user_id").as_string()) == userId) mine.push_back(row);
        return mine;
    }
    std::size_t requestsTo(std::string_view method, std::string_view pathPrefix) const {
        auto all = backend.requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
            return r.method == method && r.path.starts_with(pathPrefix);
        }));
    }

    // The seeded or registered row of this user with that id.
    boost::json::object rowWithId(const Uuid& id) const {
        for (auto& row : backend.rows("machines"))
            if (parseUuid(row.as_object().at("id").as_string()) == id) return row.as_object();
        return {};
    }

    // A JSON text as a string, "<not text>" for any other value.
    static std::string str(const boost::json::value& value) {
        return value.is_string() ? std::string(value.get_string()) : std::string("<not text>");
    }

    static std::string hexKey(const Bytes& der) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text = "\\x";
        for (auto byte : der) {
            text += kDigits[byte >> 4];
            text += kDigits[byte & 0x0f];
        }
        return text;
    }

    StandinBackend backend;
    StandinBackend::IssuedSession issued;
    std::string accountEmail;
    Uuid userId;
    std::shared_ptr<StandinBackendAccess> access;
    std::unique_ptr<StandinRelay> relay;
    std::unique_ptr<SilentTcpListener> silentRelay;
    std::shared_ptr<RelayClient> relayClient;
    // Set before makeDaemon(): the LAN server's identity; without one the
    // server does not start.
    std::shared_ptr<TLSCertificateManager> certificates;
    // Set before makeDaemon(): the pace of its token checks.
    TokenCheckLimits tokenCheckLimits;
    std::unique_ptr<DaemonHarness> h;

    // The relay client's sockets belong to the harness's io_context: no
    // reference may outlive it.
    void TearDown() override {
        relayClient.reset();
        h.reset();
    }
};

}  // namespace bexil::testing
