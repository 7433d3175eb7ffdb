// Machine registration against the stand-in backend: which row is reused,
// what is written, and how failures show.
#include <atomic>

#include "daemon/core/LifecycleFixture.hpp"
#include "shared/crypto/E2ECrypto.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using testing::LifecycleTest;

constexpr const char* kOurUuid = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";

class DaemonRegistrationTest : public LifecycleTest {
protected:
    // A row of this user, as another start (of this or another machine) left it.
    Uuid seedRow(std::optional<std::string> hardwareUuid, std::string hostname = "Old Name",
                 std::optional<std::string> model = std::nullopt) {
        auto id = randomUuid();
        boost::json::object row{{"id", uuidLower(id)},
                                {"user_id", uuidLower(userId)},
                                {"hostname", hostname},
                                {"status", "offline"},
                                {"local_ip", "10.0.0.9"}};
        if (hardwareUuid) row["hardware_uuid"] = *hardwareUuid;
        if (model) row["model_identifier"] = *model;
        backend.insertRow("machines", std::move(row));
        return id;
    }

    // Every backend call fails as one that cannot connect, until
    // `reachable` is set again.
    void makeUnreachable() {
        reachable = false;
        // Refreshes fail throughout: the relay client answers each refused
        // unsigned login with one, and two at once reuse a refresh token,
        // which ends the session. Only the registration is under test.
        access->setObserver([this](std::string_view operation) {
            if (!reachable || operation == "refreshSession")
                throw BackendAccessError("Could not connect to the server.");
        });
    }

    std::atomic<bool> reachable = true;
};

TEST_F(DaemonRegistrationTest, ChoosesTheRowToReuseOrInsertsANewOne) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> seeded;  // hardware UUIDs of the user's rows
        std::optional<std::string> probe;                // this machine's
        int reused;                                      // index of the row updated, -1: a new row
    };
    const std::vector<Case> cases = {
        {"no rows", {}, kOurUuid, -1},
        {"one row with our UUID", {kOurUuid}, kOurUuid, 0},
        {"one row without a UUID", {std::nullopt}, kOurUuid, 0},
        {"one row of another machine", {"0F6E1D7B-0000-4000-8000-000000000001"}, kOurUuid, -1},
        {"our UUID in other letter case", {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"}, kOurUuid, -1},
        {"two rows, the second ours", {"0F6E1D7B-0000-4000-8000-000000000001", kOurUuid}, kOurUuid, 1},
        {"two rows and no UUID of our own", {std::nullopt, kOurUuid}, std::nullopt, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signInAs("case" + std::to_string(++n) + "@standin.test");

        std::vector<Uuid> seeded;
        for (const auto& uuid : c.seeded) seeded.push_back(seedRow(uuid));
        auto& h = makeDaemon();
        h.doubles.probes->uuid = c.probe;
        h.run(daemon().presence().registerMachine());

        ASSERT_TRUE(daemon().state().machineId());
        EXPECT_FALSE(daemon().state().lastError());
        auto rows = machineRows();
        auto ours = rowWithId(*daemon().state().machineId());
        if (c.reused >= 0) {
            EXPECT_EQ(*daemon().state().machineId(), seeded[static_cast<std::size_t>(c.reused)]);
            EXPECT_EQ(rows.size(), seeded.size());
            EXPECT_TRUE(logged("registerMachine: updated"));
        } else {
            EXPECT_EQ(rows.size(), seeded.size() + 1);
            EXPECT_TRUE(loggedInOrder({"registerMachine: creating new", "registerMachine: created"}));
            EXPECT_EQ(parseUuid(ours.at("user_id").as_string()), userId);
        }
        EXPECT_EQ(str(ours.at("hostname")), "Test Machine");
        EXPECT_EQ(str(ours.at("status")), "online");
        EXPECT_EQ(str(ours.at("local_ip")), "192.168.1.20");
        if (c.probe) {
            EXPECT_EQ(str(ours.at("hardware_uuid")), *c.probe);
        }
        // The other rows are left as they were.
        for (const auto& id : seeded) {
            if (id != *daemon().state().machineId()) {
                EXPECT_EQ(str(rowWithId(id).at("hostname")), "Old Name");
            }
        }
        EXPECT_TRUE(backend.publishedMachineKey(uuidUpper(*daemon().state().machineId())));
    }
}

TEST_F(DaemonRegistrationTest, WithoutALocalAddressNothingIsSent) {
    auto& h = makeDaemon();
    h.doubles.probes->ipAddress = std::nullopt;
    backend.clearRequests();
    h.run(daemon().presence().registerMachine());

    EXPECT_TRUE(loggedInOrder({"registerMachine: starting", "registerMachine: skipped — no local IP available"}));
    EXPECT_EQ(daemon().state().lastError(), "No local IP available to register");
    EXPECT_FALSE(daemon().state().machineId());
    EXPECT_FALSE(daemon().presence().ownerUserId());
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_FALSE(daemon().presence().machineKeyStore());
}

TEST_F(DaemonRegistrationTest, AnUnknownModelIsLeftOutSoTheRowKeepsItsOwn) {
    auto id = seedRow(kOurUuid, "Old Name", "MacBook Pro (Mac15,3)");
    auto& h = makeDaemon();
    h.doubles.probes->model = std::nullopt;
    h.run(daemon().presence().registerMachine());
    EXPECT_EQ(daemon().state().machineId(), id);
    EXPECT_EQ(str(rowWithId(id).at("model_identifier")), "MacBook Pro (Mac15,3)");
    EXPECT_EQ(str(rowWithId(id).at("hostname")), "Test Machine");
}

TEST_F(DaemonRegistrationTest, ARowThatDoesNotDecodeFailsTheWholeQuery) {
    auto id = seedRow(kOurUuid);
    auto& h = makeDaemon();
    // A status neither "online" nor "offline".
    backend.insertRow("machines",
                      boost::json::object{{"user_id", uuidLower(userId)}, {"hostname", "Odd"}, {"status", "sleeping"}});
    h.run(daemon().presence().registerMachine());

    EXPECT_EQ(daemon().presence().ownerUserId(), userId);
    EXPECT_FALSE(daemon().state().machineId());
    ASSERT_TRUE(daemon().state().lastError());
    EXPECT_TRUE(daemon().state().lastError()->starts_with("Register failed: "));
    EXPECT_EQ(countLogged("registerMachine: FAILED — "), 1u);
    EXPECT_EQ(str(rowWithId(id).at("status")), "offline");
}

TEST_F(DaemonRegistrationTest, AFailedUpdateKeepsTheIdShowsTheErrorAndPublishesNoKey) {
    auto id = seedRow(kOurUuid);
    auto& h = makeDaemon();
    daemon().state().setLastError("an earlier failure");
    access->failNext("updateMachine", "The network connection was lost.");
    h.run(daemon().presence().registerMachine());

    EXPECT_EQ(daemon().state().machineId(), id);
    EXPECT_EQ(daemon().state().lastError(), "Register failed: The network connection was lost.");
    EXPECT_TRUE(logged("registerMachine: FAILED — The network connection was lost."));
    EXPECT_FALSE(logged("registerMachine: updated"));
    EXPECT_FALSE(backend.publishedMachineKey(uuidUpper(id)));

    // The next registration succeeds and clears the error.
    h.run(daemon().presence().registerMachine());
    EXPECT_FALSE(daemon().state().lastError());
    EXPECT_TRUE(backend.publishedMachineKey(uuidUpper(id)));
}

TEST_F(DaemonRegistrationTest, AFailedInsertLeavesNoMachineId) {
    auto& h = makeDaemon();
    access->failNext("insertMachine", "Internal Server Error");
    h.run(daemon().presence().registerMachine());
    EXPECT_FALSE(daemon().state().machineId());
    EXPECT_EQ(daemon().presence().ownerUserId(), userId);
    EXPECT_EQ(daemon().state().lastError(), "Register failed: Internal Server Error");
    EXPECT_TRUE(logged("registerMachine: creating new"));
}

TEST_F(DaemonRegistrationTest, ARegistrationThatFailsAtStartHealsAndTheRelayPhoneThenReachesTheMachine) {
    auto& h = makeDaemon(Relay::real);
    // For the first 20 s the backend cannot be reached, as at a login
    // before the network is up.
    makeUnreachable();
    h.run(daemon().start());
    EXPECT_TRUE(daemon().state().isRunning());
    EXPECT_FALSE(daemon().state().machineId());
    ASSERT_TRUE(daemon().state().lastError());
    EXPECT_TRUE(daemon().state().lastError()->starts_with("Register failed: "));
    // A saved session the backend never saw is not "authenticated".
    EXPECT_EQ(countLogged("registerMachine: authenticated"), 0u);

    // Every attempt that is due has ended, failed or succeeded.
    auto settle = [&] {
        h.runUntil([&] {
            return countLogged("registerMachine: starting") ==
                   countLogged("registerMachine: trying again in ") +
                       countLogged("registerMachine: registered after a failed start");
        });
    };
    settle();
    for (int second = 1; second <= 20; ++second) {
        h.clock.advance(1s, &h.runtime.mainContext());
        settle();
    }
    // Tried at once, after 5 s and after 10 s more; the next try waits 20 s.
    EXPECT_EQ(countLogged("registerMachine: FAILED — "), 3u);
    EXPECT_TRUE(loggedInOrder({"registerMachine: trying again in 5 s", "registerMachine: trying again in 10 s",
                               "registerMachine: trying again in 20 s"}));
    EXPECT_FALSE(daemon().state().machineId());
    EXPECT_EQ(relay->acceptedMachineLogins(), 0u);

    reachable = true;
    for (int second = 0; second < 60 && !logged("registerMachine: registered after a failed start, reconnecting "
                                                "the relay");
         ++second) {
        h.clock.advance(1s, &h.runtime.mainContext());
        settle();
    }
    ASSERT_TRUE(daemon().state().machineId()) << daemon().state().debugLog();
    EXPECT_FALSE(daemon().state().lastError() && daemon().state().lastError()->starts_with("Register failed: "));
    EXPECT_EQ(str(rowWithId(*daemon().state().machineId()).at("status")), "online");
    EXPECT_TRUE(backend.publishedMachineKey(uuidUpper(*daemon().state().machineId())));
    EXPECT_FALSE(daemon().presence().registrationRetryTask());

    // The relay now takes the signed login, and a phone behind it reaches
    // the machine: the daemon answers its key exchange.
    h.runUntil([&] { return relay->acceptedMachineLogins() >= 1 && logged("Relay connected"); });
    auto frame = *relay->lastMachineAuthFrame();
    EXPECT_EQ(str(frame.at("machine_id")), uuidLower(*daemon().state().machineId()));
    auto phone = testing::StandinRelayPeer::phone(relay->url(), issued.accessToken);
    ASSERT_TRUE(relay->waitFor([&] { return relay->acceptedClientLogins() == 1; }));
    E2ECrypto phoneKey;
    WSPacket exchange(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", phoneKey.publicKeyBase64()}});
    phone->send(exchange);
    std::optional<WSPacket> answer;
    h.runUntil([&] {
        while (auto message = phone->next(0ms)) {
            auto packet = WSPacket::decode(message->data);
            if (packet.action() == WSAction::e2eKeyExchangeResponse) answer = packet;
        }
        return answer.has_value();
    });
    EXPECT_EQ(answer->id(), exchange.id());
    EXPECT_TRUE(phoneKey.deriveSharedSecret(*answer->value("e2ePublicKey")));

    // Stopped, nothing of the retries is left to fire.
    daemon().stop();
    h.runUntil([&] { return rowWithId(*daemon().state().machineId()).at("status") == "offline"; });
}

TEST_F(DaemonRegistrationTest, AStopEndsTheRetriesOfAFailedRegistration) {
    auto& h = makeDaemon();
    makeUnreachable();
    h.run(daemon().start());
    ASSERT_TRUE(daemon().presence().registrationRetryTask());
    daemon().stop();
    EXPECT_FALSE(daemon().presence().registrationRetryTask());
    h.clock.advance(10min, &h.runtime.mainContext());
    h.pump();
    EXPECT_EQ(countLogged("registerMachine: starting"), 1u);
}

}  // namespace
}  // namespace bexil
