#pragma once

#include <optional>
#include <span>
#include <string>

#include <boost/json/object.hpp>

#include "shared/protocol/Machine.hpp"
#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// What registration knows of this machine, and the two decisions it makes
// from it: which columns to write and which of the user's rows is ours.
struct MachineRegistration {
    std::string hostname;
    std::string localIp;
    std::optional<std::string> hardwareUuid;
    std::optional<std::string> modelIdentifier;

    // The columns of an update: "hostname", "status" ("online"),
    // "last_seen_at" (RFC 3339, whole seconds, Z), "local_ip", and
    // "hardware_uuid" and "model_identifier" only when known. All text.
    boost::json::object updateColumns(Timestamp now) const;
    // The same plus "user_id" as upper-case UUID text, for a new row.
    boost::json::object insertColumns(Timestamp now, const Uuid& userId) const;

    // The row to reuse, or nothing when a new row is to be inserted:
    // - the first row whose hardware UUID equals ours exactly (letter case
    //   included);
    // - else, when the user has exactly one row and that row has no hardware
    //   UUID, that row;
    // - else none. A single row that carries a different hardware UUID
    //   belongs to another machine: taking it over would leave two machines
    //   overwriting one row at every start.
    // An empty hardware UUID counts as none.
    std::optional<Machine> chooseRow(std::span<const Machine> rows) const;
};

}  // namespace bexil
