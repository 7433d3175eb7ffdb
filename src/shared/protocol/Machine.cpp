#include "shared/protocol/Machine.hpp"

#include "shared/util/UnicodeText.hpp"
#include "shared/util/Json.hpp"

namespace bexil {

std::string_view rawValue(Machine::MachineStatus status) noexcept {
    return status == Machine::MachineStatus::online ? "online" : "offline";
}

std::optional<Machine::MachineStatus> machineStatusFromRawValue(std::string_view text) noexcept {
    if (text == "online") return Machine::MachineStatus::online;
    if (text == "offline") return Machine::MachineStatus::offline;
    return std::nullopt;
}

bool Machine::isOnline(Timestamp now) const noexcept {
    return status == MachineStatus::online && lastSeenAt && now - *lastSeenAt < kOnlineWindow;
}

const std::string& Machine::name() const noexcept { return displayName ? *displayName : hostname; }

std::string_view Machine::iconName() const {
    if (!modelIdentifier) return "desktopcomputer";
    const auto model = lowercased(*modelIdentifier);
    // A MacBook Pro is a laptop, so "macbook" goes before "mac pro".
    if (model.find("macbook") != std::string::npos) return "laptopcomputer";
    if (model.find("mac mini") != std::string::npos) return "macmini";
    if (model.find("mac studio") != std::string::npos) return "macstudio";
    if (model.find("mac pro") != std::string::npos) return "macpro.gen3";
    return "desktopcomputer";
}

boost::json::object Machine::toJson() const {
    boost::json::object obj{
        {"id", uuidUpper(id)},
        {"user_id", uuidUpper(userId)},
        {"hostname", hostname},
    };
    json::putOptional(obj, "hardware_uuid", hardwareUuid);
    json::putOptional(obj, "display_name", displayName);
    json::putOptional(obj, "local_ip", localIp);
    json::putOptional(obj, "model_identifier", modelIdentifier);
    obj["status"] = rawValue(status);
    if (lastSeenAt) obj["last_seen_at"] = formatBackendDate(*lastSeenAt);
    obj["created_at"] = formatBackendDate(createdAt);
    return obj;
}

Machine Machine::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "Machine");
    Machine m;
    m.id = json::requireUuid(obj, "id");
    m.userId = json::requireUuid(obj, "user_id");
    m.hostname = json::requireString(obj, "hostname");
    m.hardwareUuid = json::optionalString(obj, "hardware_uuid");
    m.displayName = json::optionalString(obj, "display_name");
    m.localIp = json::optionalString(obj, "local_ip");
    m.modelIdentifier = json::optionalString(obj, "model_identifier");
    m.status = json::requireEnum(obj, "status", machineStatusFromRawValue);
    m.lastSeenAt = json::optionalBackendDate(obj, "last_seen_at");
    m.createdAt = json::requireBackendDate(obj, "created_at");
    return m;
}

}  // namespace bexil
