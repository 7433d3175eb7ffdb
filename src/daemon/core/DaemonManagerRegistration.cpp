// Machine registration: this machine's row in `machines`, found or made for
// the signed-in user, its identity and presence columns refreshed, and its
// id learnt as `machineId`.
#include "daemon/core/DaemonManager.hpp"
#include "daemon/core/MachineRegistration.hpp"
#include "shared/protocol/Machine.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoLocalIpError = "No local IP available to register";
constexpr std::string_view kRegisterFailedPrefix = "Register failed: ";

// One row that does not decode fails the whole answer.
std::vector<Machine> decodeMachines(const boost::json::value& answer) {
    if (!answer.is_array()) throw DecodingError("type mismatch: rows");
    std::vector<Machine> rows;
    rows.reserve(answer.get_array().size());
    for (const auto& row : answer.get_array()) rows.push_back(Machine::fromJson(row));
    return rows;
}

}  // namespace

asio::awaitable<void> DaemonManager::registerMachine() {
    auto self = shared_from_this();
    MachineRegistration machine;
    machine.hostname = probes_->hostName();
    auto address = probes_->localIPAddress();
    machine.hardwareUuid = probes_->hardwareUUID();
    log("registerMachine: starting");
    if (!address) {
        log("registerMachine: skipped — no local IP available");
        setLastError(std::string(kNoLocalIpError));
        co_return;
    }
    machine.localIp = *address;

    std::optional<std::string> failure;
    try {
        auto session = co_await backend_->requireSession();
        ownerUserId_ = session.userId;
        log("registerMachine: authenticated");

        auto answer = co_await backend_->selectMachines(session.userId);
        auto rows = decodeMachines(answer);
        machine.modelIdentifier = probes_->machineModelDescription();
        auto now = runtime_.clock().wallNow();

        if (auto chosen = machine.chooseRow(rows)) {
            setMachineId(chosen->id);
            co_await backend_->updateMachine(chosen->id, machine.updateColumns(now));
            log("registerMachine: updated");
        } else {
            auto columns = machine.insertColumns(now, session.userId);
            log("registerMachine: creating new");
            auto row = co_await backend_->insertMachine(std::move(columns));
            auto created = Machine::fromJson(row);
            setMachineId(created.id);
            log("registerMachine: created");
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        log("registerMachine: FAILED — " + *failure);
        setLastError(std::string(kRegisterFailedPrefix) + *failure);
        co_return;
    }

    // A success takes back only a registration failure: what another step
    // reported (a LAN server that did not start) is still true.
    if (lastError_ && (*lastError_ == kNoLocalIpError || lastError_->starts_with(kRegisterFailedPrefix)))
        setLastError(std::nullopt);
    co_await ensureMachinePublicKey(*machineId_);
}

}  // namespace bexil
