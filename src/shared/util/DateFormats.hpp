#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bexil {

using Timestamp = std::chrono::system_clock::time_point;

// RFC 3339 date-time in UTC with whole seconds: 2026-01-31T09:15:02Z.
std::string formatInternetDateTime(Timestamp time);

// The same text written into `out`, for the years 0 to 9999 (where it has
// exactly 20 characters); false for any other year.
bool writeInternetDateTime(Timestamp time, std::array<char, 20>& out) noexcept;

// RFC 3339 date-time without a fraction of a second, with "Z" or a numeric
// offset such as "+02:00"; nothing for any other form.
std::optional<Timestamp> parseInternetDateTime(std::string_view text) noexcept;

// The form dates take inside backend rows: UTC, three fraction digits and no
// zone designator, such as 2026-01-31T09:15:02.123.
std::string formatBackendDate(Timestamp time);

// ISO-8601 date and time, with fractional seconds or without, with or
// without a zone ("Z" or an offset); a missing zone is read as UTC. Nothing
// for any other form.
std::optional<Timestamp> parseBackendDate(std::string_view text) noexcept;

}  // namespace bexil
