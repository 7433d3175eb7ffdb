#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// A row of the backend table `machines`: one registered computer of one user.
struct Machine {
    enum class MachineStatus : std::uint8_t { online, offline };

    // A heartbeat every 30 s keeps a row younger than this.
    static constexpr std::chrono::seconds kOnlineWindow{120};

    // The row's columns, in field order.
    static constexpr std::array<std::string_view, 10> kCodingKeys{
        "id",       "user_id",          "hostname", "hardware_uuid", "display_name",
        "local_ip", "model_identifier", "status",   "last_seen_at",  "created_at",
    };

    Uuid id;
    Uuid userId;
    std::string hostname;
    std::optional<std::string> hardwareUuid;
    std::optional<std::string> displayName;
    std::optional<std::string> localIp;
    std::optional<std::string> modelIdentifier;
    MachineStatus status = MachineStatus::offline;
    std::optional<Timestamp> lastSeenAt;
    Timestamp createdAt;

    // Online, and seen less than 120 s before `now` (a last-seen time in the
    // future counts as online).
    bool isOnline(Timestamp now) const noexcept;
    // The display name when present, even empty; else the host name.
    const std::string& name() const noexcept;
    // The system symbol that pictures the computer, from its model text.
    std::string_view iconName() const;

    // Absent optionals are left out, never null.
    boost::json::object toJson() const;
    // DecodingError for a missing required key, a wrong type or an unknown status.
    static Machine fromJson(const boost::json::value& value);
};

std::string_view rawValue(Machine::MachineStatus status) noexcept;
std::optional<Machine::MachineStatus> machineStatusFromRawValue(std::string_view text) noexcept;

}  // namespace bexil
