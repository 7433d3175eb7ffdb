#include "daemon/terminal/DevToolsReaders.hpp"

#include <charconv>

#include <fmt/format.h>

namespace bexil::terminal {

std::string cpuPercentText(const std::optional<CpuTicks>& previous, const CpuTicks& current) {
    if (!previous) return "0";
    double du = current.user - previous->user, ds = current.system - previous->system;
    double di = current.idle - previous->idle, dn = current.nice - previous->nice;
    double total = du + ds + di + dn;
    double percent = total > 0 ? (du + ds + dn) / total * 100 : 0;
    return fmt::format("{:.1f}", percent);
}

std::optional<std::int32_t> parseKillablePid(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < 2 || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string processNameFromCommand(std::string_view command) {
    auto slash = command.rfind('/');
    return std::string(slash == std::string_view::npos ? command : command.substr(slash + 1));
}

}  // namespace bexil::terminal
