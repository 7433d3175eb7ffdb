#include "shared/phone/services/MachineService.hpp"

#include "shared/account/AccountFixture.hpp"
#include "support/standin/StandinTables.hpp"

namespace bexil::phone {
namespace {

using namespace std::chrono_literals;
using bexil::testing::standin::StandinTables;

class MachineServiceTest : public bexil::testing::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        service = std::make_unique<MachineService>(io.get_executor(), *client, clock);
    }
    // A row of the signed-in user, `age` old, last seen `seen` ago.
    Uuid machine(const BackendSession& session, std::string status, std::chrono::seconds age,
                 std::optional<std::chrono::seconds> seen = std::nullopt) {
        auto id = randomUuid();
        boost::json::object row{
            {"id", uuidLower(id)}, {"user_id", uuidLower(session.user.id)},
            {"hostname", "mac"},   {"local_ip", "192.168.1.9"},
            {"status", status},    {"created_at", StandinTables::formatTimestamp(clock.wallNow() - age)}};
        // Without `seen` the row has no last_seen_at at all, as for a machine that never sent a
        // heartbeat.
        if (seen) row["last_seen_at"] = StandinTables::formatTimestamp(clock.wallNow() - *seen);
        backend.insertRow("machines", row);
        return id;
    }
    std::optional<Uuid> current() const {
        return service->machine() ? std::optional(service->machine()->id) : std::nullopt;
    }
    std::unique_ptr<MachineService> service;
};

TEST_F(MachineServiceTest, NoRowsLeaveNoCurrentMachineEvenAfterASelection) {
    auto session = signedIn();
    // The selected id matches no row, so the fetch has to clear it as well as leave the list
    // empty.
    service->selectMachine(randomUuid());
    run(service->fetchMachines());
    EXPECT_TRUE(service->machines().empty());
    EXPECT_FALSE(service->machine());
    EXPECT_FALSE(service->selectedMachineId());
    EXPECT_FALSE(service->isOnline());
    auto read = requestsTo("/rest/v1/machines").back();
    // Ordering by creation time, oldest first, is what puts the oldest row at index 0.
    EXPECT_EQ(read.query, "select=*&user_id=eq." + uuidUpper(session.user.id) + "&order=created_at.asc.nullslast");
}

TEST_F(MachineServiceTest, TheCurrentMachineIsTheSelectionElseTheOldestOnlineElseTheOldest) {
    auto session = signedIn();
    auto oldestOffline = machine(session, "offline", 300s);
    // A heartbeat 121 s old is too old to count as online, while the 10 s of the next row is
    // recent enough.
    auto staleOnline = machine(session, "online", 200s, 121s);
    auto freshOnline = machine(session, "online", 100s, 10s);

    run(service->fetchMachines());
    ASSERT_EQ(service->machines().size(), 3u);
    EXPECT_EQ(service->machines()[0].id, oldestOffline);
    // The oldest row with online status, though its heartbeat is too old.
    EXPECT_EQ(current(), staleOnline);
    EXPECT_EQ(service->selectedMachineId(), staleOnline);
    EXPECT_FALSE(service->isOnline());
    // The list of online machines goes by the status column, so it holds the stale row too,
    // although isOnline() is false for it.
    EXPECT_EQ(service->onlineMachines().size(), 2u);

    service->selectMachine(freshOnline);
    EXPECT_TRUE(service->isOnline());
    EXPECT_EQ(service->machineAddress(), "192.168.1.9");
    service->selectMachine(oldestOffline);
    run(service->fetchMachines());
    EXPECT_EQ(current(), oldestOffline);  // a selection in the list stays
    EXPECT_FALSE(service->isOnline());

    auto unknown = randomUuid();
    // Selecting does not check the id against the list: the id is kept, but the machine and its
    // address are empty until a fetch falls back to the default choice.
    service->selectMachine(unknown);
    EXPECT_FALSE(service->machine());
    EXPECT_FALSE(service->selectedMachine());
    EXPECT_EQ(service->selectedMachineId(), unknown);
    EXPECT_FALSE(service->machineLocalIp());
    run(service->fetchMachines());
    EXPECT_EQ(current(), staleOnline);  // the vanished selection is replaced

    // A failed fetch must change neither the list nor the selection, so one server error does not
    // move the user to another machine.
    backend.injectFault({.pathPrefix = "/rest/v1/machines", .status = 500, .remaining = 1});
    service->selectMachine(freshOnline);
    run(service->fetchMachines());
    EXPECT_EQ(current(), freshOnline);
    EXPECT_EQ(service->machines().size(), 3u);
}

TEST_F(MachineServiceTest, OnlyOnlineRowsLeftMeansTheOldestOfThem) {
    auto session = signedIn();
    // With no online row and no selection the choice falls to the oldest row, which is this
    // offline one; being current does not make it online.
    machine(session, "offline", 300s);
    run(service->fetchMachines());
    EXPECT_EQ(current(), service->machines()[0].id);
    EXPECT_FALSE(service->isOnline());
}

}  // namespace
}  // namespace bexil::phone
