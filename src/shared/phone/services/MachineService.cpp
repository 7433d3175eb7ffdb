/*
 * Loads the machine rows and derives from them which machine is current and whether it is online.
 * A fetch and an explicit selection both end in setCurrent, which alone writes machine_ and
 * isOnline_, so the two come from the same row. fetchMachines passes the work to the main
 * executor, where the shared state belongs; the other methods read or change that state directly.
 */
#include "shared/phone/services/MachineService.hpp"

#include <algorithm>

#include "shared/util/RunOn.hpp"

namespace bexil::phone {

namespace asio = boost::asio;

MachineService::MachineService(asio::any_io_executor mainExecutor, BackendClient& backend, Clock& clock)
    : executor_(std::move(mainExecutor)), backend_(backend), clock_(clock) {}

std::optional<Machine> MachineService::selectedMachine() const {
    // With no selection the answer is machine_. With one, only machines_ counts, so an id that has
    // no row gives nullopt.
    if (!selectedMachineId_) return machine_;
    auto found =
        std::find_if(machines_.begin(), machines_.end(), [&](const Machine& m) { return m.id == *selectedMachineId_; });
    if (found == machines_.end()) return std::nullopt;
    return *found;
}

std::vector<Machine> MachineService::onlineMachines() const {
    std::vector<Machine> online;
    std::copy_if(machines_.begin(), machines_.end(), std::back_inserter(online),
                 [](const Machine& m) { return m.status == Machine::MachineStatus::online; });
    return online;
}

asio::awaitable<void> MachineService::fetchMachines() {
    auto op = runOn(executor_, fetchOnMain());
    co_await std::move(op);
}

asio::awaitable<void> MachineService::fetchOnMain() {
    std::vector<Machine> rows;
    try {
        auto session = co_await backend_.session();
        SelectQuery query;
        query.filters.push_back(Filter::eq("user_id", uuidUpper(session.user.id)));
        query.order.push_back({"created_at", true, true});
        rows = co_await backend_.selectRows<Machine>("machines", std::move(query));
    } catch (const std::exception&) {
        // Nothing has been published yet, so the list, the selection and the current machine all
        // stay as they were.
        co_return;
    }
    publish(objectWillChange_, machines_, std::move(rows));
    // A selection that still has a row survives the reload, and setCurrent receives the fresh copy
    // of that row.
    auto selected = selectedMachineId_ ? std::find_if(machines_.begin(), machines_.end(),
                                                      [&](const Machine& m) { return m.id == *selectedMachineId_; })
                                       : machines_.end();
    if (selected != machines_.end()) {
        setCurrent(*selected);
        co_return;
    }
    // Otherwise the first online row wins, then the first row of all. With rows A (offline) and B
    // (online) and a selected C that is gone, B becomes selected; were B offline too, it would be
    // A.
    auto online = std::find_if(machines_.begin(), machines_.end(),
                               [](const Machine& m) { return m.status == Machine::MachineStatus::online; });
    std::optional<Machine> current;
    if (online != machines_.end())
        current = *online;
    else if (!machines_.empty())
        current = machines_.front();
    // An empty list clears the selection as well.
    publish(objectWillChange_, selectedMachineId_, current ? std::optional<Uuid>(current->id) : std::nullopt);
    setCurrent(std::move(current));
}

void MachineService::setCurrent(std::optional<Machine> machine) {
    // This must be worked out before the next statement moves the machine away. The result is a
    // snapshot: it changes at the next fetch or selection, not as time passes.
    bool online = machine && machine->isOnline(clock_.wallNow());
    publish(objectWillChange_, machine_, std::move(machine));
    publish(objectWillChange_, isOnline_, online);
}

void MachineService::selectMachine(const Uuid& id) {
    // The id is kept even when no row matches; the current machine is then empty and isOnline_
    // false.
    publish(objectWillChange_, selectedMachineId_, id);
    auto found = std::find_if(machines_.begin(), machines_.end(), [&](const Machine& m) { return m.id == id; });
    setCurrent(found != machines_.end() ? std::optional<Machine>(*found) : std::nullopt);
}

std::optional<std::string> MachineService::machineAddress() const {
    if (!machine_) return std::nullopt;
    return machine_->localIp;
}

}  // namespace bexil::phone
