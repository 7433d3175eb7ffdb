#include "daemon/terminal/DevToolsReplies.hpp"

#include <charconv>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "daemon/terminal/DevToolsReaders.hpp"
#include "daemon/sessions/Utf8StreamDecoder.hpp"
#include "platform/ProcessControl.hpp"

namespace bexil::terminal {

namespace {

template <class Fn>
void forEachLineAfterHeader(std::string_view text, Fn fn) {
    std::size_t start = text.find('\n');
    if (start == std::string_view::npos) return;
    ++start;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        fn(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string_view trimParentheses(std::string_view s) {
    while (!s.empty() && (s.front() == '(' || s.front() == ')')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '(' || s.back() == ')')) s.remove_suffix(1);
    return s;
}

bool listedState(std::string_view state) {
    return state == "LISTEN" || state == "CLOSE_WAIT" || state == "TIME_WAIT" || state == "FIN_WAIT_1" ||
           state == "FIN_WAIT_2";
}

double decimalOrZero(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

bool allowed(const std::optional<std::set<std::string>>& pids, std::string_view pid) {
    return !pids || pids->count(std::string(pid)) > 0;
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view line, std::size_t maxFields) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (fields.size() < maxFields) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        if (fields.size() + 1 == maxFields) {
            fields.push_back(line.substr(at));
            break;
        }
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

std::string normalisedWorkspacePath(std::string_view path, std::string_view home) {
    std::string out;
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/'))
        out = std::string(home) + std::string(path.substr(1));
    else
        out = std::string(path);
    if (out.empty() || out.back() != '/') out += '/';
    return out;
}

std::set<std::string> workspacePidsFromLsof(std::string_view output, const std::string& normalisedPath) {
    std::set<std::string> pids;
    std::optional<std::string> current;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        std::string_view value = line.substr(1);
        if (line[0] == 'p') {
            current = std::string(value);
        } else if (line[0] == 'n' && current) {
            std::string folder(value);
            if (folder.empty() || folder.back() != '/') folder += '/';
            if (folder.compare(0, normalisedPath.size(), normalisedPath) == 0) pids.insert(*current);
        }
    }
    return pids;
}

WSPacket systemResourcesReply(const WSPacket& request, const SystemReadings& readings,
                              std::optional<CpuTicks>& previousCPUTicks) {
    std::string cpu = "0";
    if (readings.cpu) {
        cpu = cpuPercentText(previousCPUTicks, *readings.cpu);
        previousCPUTicks = readings.cpu;
    }
    std::uint64_t diskTotal = 0, diskUsed = 0;
    if (readings.rootDisk) {
        diskTotal = readings.rootDisk->total;
        // A free size beyond the total reads as nothing used.
        diskUsed = diskTotal > readings.rootDisk->free ? diskTotal - readings.rootDisk->free : 0;
    }
    return WSPacket(WSAction::systemResourcesResult,
                    WSPacket::Payload{{"cpu_percent", cpu},
                                      {"memory_used_bytes", std::to_string(readings.memoryUsedBytes.value_or(0))},
                                      {"memory_total_bytes", std::to_string(readings.physicalMemoryBytes)},
                                      {"disk_total_bytes", std::to_string(diskTotal)},
                                      {"disk_used_bytes", std::to_string(diskUsed)}},
                    request.id());
}

std::optional<WSPacket> processListReply(const WSPacket& request, const ToolOutput& ps,
                                         const std::optional<std::set<std::string>>& pids) {
    auto reply = [&](std::string key, std::string value) {
        return WSPacket(WSAction::processListResult, WSPacket::Payload{{std::move(key), std::move(value)}},
                        request.id());
    };
    if (ps.launchError) return reply("error", *ps.launchError);
    if (!isValidUtf8(ps.output)) return reply("error", "Failed to read process list");
    boost::json::array list;
    forEachLineAfterHeader(ps.output, [&](std::string_view line) {
        auto fields = splitFields(line, 11);
        if (fields.size() < 11 || !allowed(pids, fields[1])) return;
        list.push_back(boost::json::object{{"name", processNameFromCommand(fields[10])},
                                           {"pid", fields[1]},
                                           {"cpu", fields[2]},
                                           {"memory_mb", fmt::format("{:.1f}", decimalOrZero(fields[5]) / 1024)}});
    });
    return reply("processes", boost::json::serialize(list));
}

std::optional<WSPacket> portsListReply(const WSPacket& request, const ToolOutput& lsof,
                                       const std::optional<std::set<std::string>>& pids) {
    auto reply = [&](std::string key, std::string value) {
        return WSPacket(WSAction::portsListResult, WSPacket::Payload{{std::move(key), std::move(value)}}, request.id());
    };
    if (lsof.launchError) return reply("error", *lsof.launchError);
    if (!isValidUtf8(lsof.output)) return reply("error", "Failed to read ports");
    boost::json::array list;
    std::set<std::string> seen;
    forEachLineAfterHeader(lsof.output, [&](std::string_view line) {
        auto fields = splitFields(line, 10);
        if (fields.size() < 9 || !allowed(pids, fields[1])) return;
        std::optional<std::string_view> state;
        if (fields.size() == 10) {
            state = trimParentheses(fields[9]);
            if (!listedState(*state)) return;
        }
        std::string_view name = fields[8];
        std::string_view port;
        for (std::size_t at = 0; at <= name.size();) {
            std::size_t colon = name.find(':', at);
            if (colon == std::string_view::npos) colon = name.size();
            if (colon > at) port = name.substr(at, colon - at);
            at = colon + 1;
        }
        if (port.empty()) return;
        if (!seen.insert(std::string(port) + "-" + std::string(fields[1])).second) return;
        boost::json::object entry{{"port", port}, {"process_name", fields[0]}, {"pid", fields[1]}};
        if (state) entry["state"] = *state;
        list.push_back(std::move(entry));
    });
    return reply("ports", boost::json::serialize(list));
}

std::variant<std::int32_t, WSPacket> processKillTarget(const WSPacket& request, int daemonPid) {
    auto refuse = [&](const char* error) {
        return WSPacket(WSAction::processKillResult, WSPacket::Payload{{"success", "false"}, {"error", error}},
                        request.id());
    };
    auto text = request.value("pid");
    auto pid = text ? parseKillablePid(*text) : std::nullopt;
    if (!pid) return refuse("Invalid or protected PID");
    if (*pid == daemonPid) return refuse("Cannot kill Bexil daemon");
    return *pid;
}

WSPacket processKillReply(const WSPacket& request, int signalError) {
    WSPacket::Payload payload{{"success", signalError == 0 ? "true" : "false"},
                              {"pid", std::string(request.value("pid").value_or(""))}};
    if (signalError != 0) payload["error"] = systemErrorText(signalError);
    return WSPacket(WSAction::processKillResult, std::move(payload), request.id());
}

}  // namespace bexil::terminal
