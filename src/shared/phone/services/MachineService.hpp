#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/protocol/Machine.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil::phone {

// The user's Macs as rows of "machines", the one the phone works with and
// whether it is reachable. Belongs to the main executor; never writes rows.
class MachineService {
public:
    MachineService(boost::asio::any_io_executor mainExecutor, BackendClient& backend, Clock& clock);

    const std::optional<Machine>& machine() const noexcept { return machine_; }
    const std::vector<Machine>& machines() const noexcept { return machines_; }
    const std::optional<Uuid>& selectedMachineId() const noexcept { return selectedMachineId_; }
    bool isOnline() const noexcept { return isOnline_; }
    ChangePublisher& objectWillChange() noexcept { return objectWillChange_; }

    std::optional<Machine> selectedMachine() const;
    // Rows whose status is online; the last-seen time plays no part.
    std::vector<Machine> onlineMachines() const;
    // Never throws: without a user or an answer nothing changes.
    boost::asio::awaitable<void> fetchMachines();
    void selectMachine(const Uuid& id);
    std::optional<std::string> machineAddress() const;
    std::optional<std::string> machineLocalIp() const { return machineAddress(); }

private:
    boost::asio::awaitable<void> fetchOnMain();
    void setCurrent(std::optional<Machine> machine);

    boost::asio::any_io_executor executor_;
    BackendClient& backend_;
    Clock& clock_;
    ChangePublisher objectWillChange_;
    std::optional<Machine> machine_;
    std::vector<Machine> machines_;
    std::optional<Uuid> selectedMachineId_;
    bool isOnline_ = false;
};

}  // namespace bexil::phone
