#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "shared/util/Uuid.hpp"
#include "support/LoopbackHttpClient.hpp"
#include "support/standin/StandinBackend.hpp"
#include "support/standin/StandinMachineKey.hpp"
#include "support/standin/StandinRelay.hpp"
#include "support/standin/StandinRelayPeer.hpp"

namespace bexil::testing {

// A stand-in backend and relay on ephemeral ports, with accounts and Macs
// registered the way the daemon registers them: the machine row and the key
// go in over HTTP.
class RelayFixture : public ::testing::Test {
public:
    struct Account {
        std::string id, accessToken;
    };
    struct Mac {
        Account owner;
        std::string machineId;  // upper-case, as the daemon writes it to the backend
        std::unique_ptr<StandinMachineKey> key = std::make_unique<StandinMachineKey>();

        std::string lowerId() const { return uuidLower(*parseUuid(machineId)); }
        // What the relay client sends: lower-case ids, the current time.
        boost::json::object frame(std::int64_t timestampMs = StandinMachineKey::nowMs()) const {
            return key->authFrame(owner.accessToken, lowerId(), uuidLower(*parseUuid(owner.id)), timestampMs);
        }
    };

protected:
    void SetUp() override {
        backend.start();
        relay.start();
    }

    Account account(std::string_view email) {
        backend.createUser(email, "secret-pass");
        auto session = backend.signIn(email, "secret-pass");
        return {session.userId, session.accessToken};
    }

    HttpReply post(std::string_view target, const Account& as, const boost::json::object& body) {
        return LoopbackHttpClient(backend.port())
            .send("POST", target,
                  {{"apikey", backend.anonKey()},
                   {"Authorization", "Bearer " + as.accessToken},
                   {"Content-Type", "application/json"},
                   {"Prefer", "return=representation"}},
                  boost::json::serialize(body));
    }

    // A machine row of the account, without a published key.
    Mac unpublishedMac(const Account& owner) {
        Mac mac{owner, newUuidText()};
        auto reply = post("/rest/v1/machines", owner, {{"id", mac.machineId}, {"hostname", "test-mac"}});
        EXPECT_EQ(reply.status, 201) << reply.body;
        return mac;
    }

    void publish(const Mac& mac, const StandinMachineKey& key) {
        auto reply = post("/rest/v1/rpc/register_machine_public_key", mac.owner,
                          {{"p_machine_id", mac.machineId}, {"p_public_key", key.publicKeyHexText()}});
        ASSERT_EQ(reply.status, 204) << reply.body;
    }

    Mac mac(const Account& owner) {
        auto made = unpublishedMac(owner);
        publish(made, *made.key);
        return made;
    }

    // A Mac logged in and past its acknowledgement ("pong", "relay:no_clients").
    std::unique_ptr<StandinRelayPeer> loggedIn(const Mac& mac, bool expectNoClients = true) {
        auto peer = StandinRelayPeer::machine(relay.url(), mac.frame());
        auto ack = peer->nextPacket();
        EXPECT_TRUE(ack && ack->action() == WSAction::pong);
        if (expectNoClients) {
            auto notice = peer->nextPacket();
            EXPECT_TRUE(notice && notice->action() == WSAction::relayNoClients);
        }
        return peer;
    }

    StandinBackend backend;
    StandinRelay relay{backend};
};

}  // namespace bexil::testing
