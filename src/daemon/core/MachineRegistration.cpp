#include "daemon/core/MachineRegistration.hpp"

namespace bexil {
namespace {

bool hasHardwareUuid(const Machine& row) { return row.hardwareUuid && !row.hardwareUuid->empty(); }

}  // namespace

boost::json::object MachineRegistration::updateColumns(Timestamp now) const {
    boost::json::object columns;
    columns["hostname"] = hostname;
    columns["status"] = rawValue(Machine::MachineStatus::online);
    columns["last_seen_at"] = formatInternetDateTime(now);
    columns["local_ip"] = localIp;
    if (hardwareUuid) columns["hardware_uuid"] = *hardwareUuid;
    if (modelIdentifier) columns["model_identifier"] = *modelIdentifier;
    return columns;
}

boost::json::object MachineRegistration::insertColumns(Timestamp now, const Uuid& userId) const {
    auto columns = updateColumns(now);
    columns["user_id"] = uuidUpper(userId);
    return columns;
}

std::optional<Machine> MachineRegistration::chooseRow(std::span<const Machine> rows) const {
    if (hardwareUuid && !hardwareUuid->empty()) {
        for (const auto& row : rows) {
            if (row.hardwareUuid == hardwareUuid) return row;
        }
    }
    if (rows.size() == 1 && !hasHardwareUuid(rows.front())) return rows.front();
    return std::nullopt;
}

}  // namespace bexil
