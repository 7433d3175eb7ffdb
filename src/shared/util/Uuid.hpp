#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>

namespace bexil {

using Uuid = boost::uuids::uuid;

Uuid randomUuid();
// `count` random UUIDs from one draw of the random source, for callers that
// need many at once.
std::vector<Uuid> randomUuids(std::size_t count);

// Canonical 8-4-4-4-12 text.
std::string uuidUpper(const Uuid& id);
std::string uuidLower(const Uuid& id);

// The upper-case text of a new random UUID, as new packets and client ids use.
inline std::string newUuidText() { return uuidUpper(randomUuid()); }

// Reads canonical 8-4-4-4-12 text in either letter case; nothing otherwise.
std::optional<Uuid> parseUuid(std::string_view text) noexcept;

}  // namespace bexil
