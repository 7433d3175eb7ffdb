// Publication of the machine key and its rotation on the phone's request.
#include <cctype>

#include "shared/crypto/E2ECrypto.hpp"
#include "daemon/core/LifecycleFixture.hpp"
#include "shared/util/Base64.hpp"

namespace bexil {
namespace {

using testing::LifecycleTest;

constexpr const char* kOurUuid = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class DaemonMachineKeyTest : public LifecycleTest {
protected:
    // This user's row for this machine, so registration reuses it.
    Uuid seedMachine() {
        auto id = randomUuid();
        backend.insertRow("machines", boost::json::object{{"id", uuidLower(id)},
                                                          {"user_id", uuidLower(userId)},
                                                          {"hostname", "Test Machine"},
                                                          {"hardware_uuid", kOurUuid}});
        return id;
    }

    // The key the daemon will load from its keychain.
    Bytes storeKeyFor(testing::DaemonHarness& h) {
        MachineKeyStore store(*h.doubles.keychain, h.runtime.actorContext().get_executor());
        return store.publicKeyDER();
    }

    WSPacket rotate(testing::DaemonHarness& h, const E2ECrypto& phone) {
        WSPacket request(WSAction::securityRotateSecret);
        h.doubles.relay->clear();
        h.deliver(testing::DaemonHarness::seal(phone, request), "relay");
        h.runUntil([&] { return !h.doubles.relay->packets().empty(); });
        auto reply = testing::DaemonHarness::open(phone, h.relayPackets().back());
        EXPECT_EQ(reply.id(), request.id());
        EXPECT_EQ(reply.action(), WSAction::securityRotateResult);
        return reply;
    }
};

TEST_F(DaemonMachineKeyTest, AKeyStoredInUpperCaseHexIsUpToDate) {
    auto id = seedMachine();
    auto& h = makeDaemon();
    auto der = storeKeyFor(h);
    backend.insertRow("machine_tokens", boost::json::object{{"machine_id", uuidLower(id)},
                                                            {"user_id", uuidLower(userId)},
                                                            {"public_key", "\\x" + upper(hexKey(der).substr(2))}});
    backend.clearRequests();
    h.run(daemon().presence().registerMachine());

    EXPECT_TRUE(logged("ensureMachinePublicKey: already up-to-date"));
    EXPECT_EQ(requestsTo("POST", "/rest/v1/rpc/"), 0u);
    EXPECT_EQ(daemon().presence().machineKeyStore()->publicKeyDER(), der);
}

TEST_F(DaemonMachineKeyTest, ARowWithoutAKeyOrWithAnotherKeyIsReplaced) {
    auto id = seedMachine();
    auto& h = makeDaemon();
    auto der = storeKeyFor(h);
    backend.insertRow("machine_tokens",
                      boost::json::object{{"machine_id", uuidLower(id)}, {"user_id", uuidLower(userId)}});
    h.run(daemon().presence().ensureMachinePublicKey(id));
    EXPECT_TRUE(logged("ensureMachinePublicKey: uploaded public key (91 bytes) to Supabase"));
    EXPECT_EQ(backend.publishedMachineKey(uuidUpper(id)), hexKey(der));

    // Published once, the same key is found again the next time.
    h.run(daemon().presence().ensureMachinePublicKey(id));
    EXPECT_EQ(countLogged("ensureMachinePublicKey: already up-to-date"), 1u);
    EXPECT_EQ(requestsTo("POST", "/rest/v1/rpc/register_machine_public_key"), 1u);
}

TEST_F(DaemonMachineKeyTest, AKeychainThatRefusesTheKeyPublishesNothingAndIsTriedAgain) {
    auto id = seedMachine();
    auto& h = makeDaemon();
    h.doubles.keychain->setFailWrites(true);
    h.run(daemon().presence().ensureMachinePublicKey(id));
    EXPECT_EQ(countLogged("ensureMachinePublicKey: FAILED — "), 1u);
    EXPECT_FALSE(daemon().presence().machineKeyStore());
    EXPECT_FALSE(backend.publishedMachineKey(uuidUpper(id)));

    h.doubles.keychain->setFailWrites(false);
    h.run(daemon().presence().ensureMachinePublicKey(id));
    ASSERT_TRUE(daemon().presence().machineKeyStore());
    EXPECT_EQ(backend.publishedMachineKey(uuidUpper(id)),
              hexKey(daemon().presence().machineKeyStore()->publicKeyDER()));
}

TEST_F(DaemonMachineKeyTest, ARejectedPublicationIsOnlyLogged) {
    auto& h = makeDaemon();
    // A machine id the backend does not know.
    h.run(daemon().presence().ensureMachinePublicKey(randomUuid()));
    EXPECT_TRUE(logged("ensureMachinePublicKey: FAILED — Machine not found"));
    EXPECT_TRUE(daemon().presence().machineKeyStore());
    EXPECT_FALSE(daemon().state().lastError());
}

TEST_F(DaemonMachineKeyTest, RotationWithoutAMachineIdAnswersErrorAndKeepsTheKeys) {
    auto& h = makeDaemon();
    auto der = storeKeyFor(h);
    auto phone = relaySession();
    auto reply = rotate(h, *phone);
    EXPECT_EQ(reply.value("status"), "error");
    EXPECT_TRUE(logged("rotateMachineKeypair: no machine/user id"));
    EXPECT_EQ(MachineKeyStore(*h.doubles.keychain, h.runtime.actorContext().get_executor()).publicKeyDER(), der);
}

TEST_F(DaemonMachineKeyTest, RotationPublishesANewKeyAndReconnectsTheRelayWithIt) {
    auto id = seedMachine();
    auto& h = makeDaemon();
    h.run(daemon().presence().registerMachine());
    auto oldStore = daemon().presence().machineKeyStore();
    auto oldDer = oldStore->publicKeyDER();
    h.run(daemon().connections().connectRelay());
    auto oldIdentity = h.doubles.relay->connectIdentity();
    ASSERT_TRUE(oldIdentity);
    oldStore.reset();

    auto phone = relaySession();
    auto reply = rotate(h, *phone);
    EXPECT_EQ(reply.value("status"), "ok");

    auto newDer = daemon().presence().machineKeyStore()->publicKeyDER();
    EXPECT_NE(newDer, oldDer);
    EXPECT_EQ(backend.publishedMachineKey(uuidUpper(id)), hexKey(newDer));
    EXPECT_TRUE(loggedInOrder({"rotateMachineKeypair: keypair rotated (backend=software-keychain)",
                               "ensureMachinePublicKey: uploaded public key (91 bytes) to Supabase",
                               "rotateMachineKeypair: relay reconnected with new identity"}));
    auto identity = h.doubles.relay->connectIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->publicKeyDER, newDer);
    EXPECT_EQ(identity->machineId, uuidLower(id));
    EXPECT_EQ(identity->userId, uuidLower(userId));
    EXPECT_EQ(h.doubles.relay->connectToken(), issued.accessToken);

    // The new identity signs; the old one's store is gone.
    auto signature = h.run(identity->signer(toBytes("m:1:u")));
    EXPECT_FALSE(signature.empty());
    try {
        h.run(oldIdentity->signer(toBytes("m:1:u")));
        ADD_FAILURE() << "the old identity still signs";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "key store deallocated");
    }
}

TEST_F(DaemonMachineKeyTest, RotationWithoutASessionKeepsTheNewKeyButAnswersError) {
    seedMachine();
    auto& h = makeDaemon();
    h.run(daemon().presence().registerMachine());
    auto oldDer = daemon().presence().machineKeyStore()->publicKeyDER();
    access->signOut();
    EXPECT_FALSE(h.run(daemon().presence().rotateMachineKeypair()));
    EXPECT_TRUE(logged("rotateMachineKeypair: no session, cannot reconnect relay"));
    EXPECT_NE(daemon().presence().machineKeyStore()->publicKeyDER(), oldDer);
    auto operations = h.doubles.relay->operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "connect"), 0);
}

TEST_F(DaemonMachineKeyTest, ARealRelayIsSignedInAgainWithTheRotatedKey) {
    auto& h = makeDaemon(Relay::real);
    h.run(daemon().start());
    h.runUntil([&] { return relay->acceptedMachineLogins() == 1 && logged("Relay connected"); });

    EXPECT_TRUE(h.run(daemon().presence().rotateMachineKeypair()));
    // Accepted: signed with the new key, which is the published one.
    h.runUntil([&] { return relay->acceptedMachineLogins() == 2; });
    EXPECT_EQ(relay->refusedMachineLogins(), 0u);
    auto frame = *relay->lastMachineAuthFrame();
    auto published = backend.publishedMachineKeyDer(uuidUpper(*daemon().state().machineId()));
    ASSERT_TRUE(published);
    EXPECT_EQ(base64Decode(std::string(frame.at("machinePublicKey").as_string())),
              Bytes(published->begin(), published->end()));
    EXPECT_EQ(str(frame.at("machine_id")), uuidLower(*daemon().state().machineId()));
}

}  // namespace
}  // namespace bexil
