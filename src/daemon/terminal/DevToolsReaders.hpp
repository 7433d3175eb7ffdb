#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/HostStatistics.hpp"

namespace bexil::terminal {

// Busy share of the ticks between two readings, "%.1f"; "0" without an
// earlier reading.
std::string cpuPercentText(const std::optional<CpuTicks>& previous, const CpuTicks& current);

// A PID a kill request may name: an optional sign, digits only, within 32
// bits, 2 or more.
std::optional<std::int32_t> parseKillablePid(std::string_view text);

// The "name" of a ps command field: after its last "/", else all of it.
std::string processNameFromCommand(std::string_view command);

}  // namespace bexil::terminal
