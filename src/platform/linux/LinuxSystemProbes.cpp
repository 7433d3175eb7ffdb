#include "platform/linux/LinuxSystemProbes.hpp"

#include <cctype>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

namespace bexil {
namespace {

// The files read here are a few dozen bytes; anything far larger is not
// what it claims to be.
constexpr std::streamsize kMaxFileSize = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A router's table is the largest text read here.
constexpr std::streamsize kMaxRouteTableSize = 4 * 1024 * 1024;

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::streamsize limit = kMaxFileSize) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(limit), '\0');
    in.read(text.data(), limit);
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::optional<std::string> realRouteTable() { return readSmallFile("/proc/net/route", kMaxRouteTableSize); }

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        auto start = pos;
        while (pos < line.size() && !isBlank(line[pos])) ++pos;
        if (pos > start) out.push_back(line.substr(start, pos - start));
    }
    return out;
}

template <class T>
std::optional<T> number(std::string_view text, int base) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string dotted(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Shell-like value: '…' verbatim, "…" with backslash escapes, bare text as is.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        value = value.substr(1, value.size() - 2);
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                char next = value[i + 1];
                if (next == '"' || next == '\\' || next == '$' || next == '`') {
                    out += next;
                    ++i;
                    continue;
                }
            }
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

std::optional<std::string> realKernelHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::optional<std::string> realMachineArchitecture() {
    struct utsname info {};
    if (::uname(&info) != 0 || info.machine[0] == '\0') return std::nullopt;
    return std::string(info.machine);
}

std::optional<std::vector<NetworkInterfaceAddress>> realInterfaces() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<NetworkInterfaceAddress> result;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        NetworkInterfaceAddress item;
        item.name = entry->ifa_name ? entry->ifa_name : "";
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            item.ipv4 = ntohl(in->sin_addr.s_addr);
        }
        result.push_back(std::move(item));
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace

LinuxSystemProbes::LinuxSystemProbes() : LinuxSystemProbes(Sources{}) {}

LinuxSystemProbes::LinuxSystemProbes(Sources sources) : sources_(std::move(sources)) {
    if (!sources_.kernelHostName) sources_.kernelHostName = realKernelHostName;
    if (!sources_.machineArchitecture) sources_.machineArchitecture = realMachineArchitecture;
    if (!sources_.interfaces) sources_.interfaces = realInterfaces;
    if (!sources_.routeTable) sources_.routeTable = realRouteTable;
}

std::string LinuxSystemProbes::hostName() const {
    if (auto info = readSmallFile(sources_.root / "etc/machine-info")) {
        if (auto pretty = prettyHostNameFromMachineInfo(*info)) return *pretty;
    }
    return sources_.kernelHostName().value_or(std::string());
}

std::optional<std::string> LinuxSystemProbes::localIPAddress() const {
    auto interfaces = sources_.interfaces();
    if (!interfaces) return std::nullopt;
    auto routes = sources_.routeTable();
    return lanIPv4Address(routes ? std::optional<std::string_view>(*routes) : std::nullopt, *interfaces);
}

std::optional<std::string> LinuxSystemProbes::hardwareUUID() const {
    auto contents = readSmallFile(sources_.root / "etc/machine-id");
    if (!contents) return std::nullopt;
    return uuidFromMachineId(*contents);
}

std::optional<std::string> LinuxSystemProbes::machineModelDescription() const {
    auto architecture = sources_.machineArchitecture();
    if (!architecture) return std::nullopt;
    return modelDescription(readSmallFile(sources_.root / "sys/class/dmi/id/product_name"), std::move(architecture));
}

std::optional<std::string> prettyHostNameFromMachineInfo(std::string_view contents) {
    std::optional<std::string> found;
    while (!contents.empty()) {
        auto end = contents.find('\n');
        auto line = trim(contents.substr(0, end));
        contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos || trim(line.substr(0, equals)) != "PRETTY_HOSTNAME") continue;
        // A later assignment wins, as when the file is sourced by a shell.
        found = unquote(trim(line.substr(equals + 1)));
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> uuidFromMachineId(std::string_view contents) {
    auto id = trim(contents);
    if (id.size() != 32) return std::nullopt;
    bool allZero = true;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        auto c = static_cast<unsigned char>(id[i]);
        if (!std::isxdigit(c)) return std::nullopt;
        if (c != '0') allZero = false;
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += static_cast<char>(std::toupper(c));
    }
    // An all-zero id is the placeholder of an uninitialised system, shared by
    // every such machine.
    if (allZero) return std::nullopt;
    return out;
}

std::optional<std::string> defaultRouteInterface(std::string_view routeTable) {
    constexpr std::uint32_t kRouteUp = 0x0001;
    std::optional<std::string> best;
    std::uint32_t bestMetric = 0;
    while (!routeTable.empty()) {
        auto end = routeTable.find('\n');
        auto line = fields(routeTable.substr(0, end));
        routeTable = end == std::string_view::npos ? std::string_view() : routeTable.substr(end + 1);
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the
        // header line fails the number checks.
        if (line.size() < 8) continue;
        auto destination = number<std::uint32_t>(line[1], 16);
        auto flags = number<std::uint32_t>(line[3], 16);
        auto metric = number<std::uint32_t>(line[6], 10);
        auto mask = number<std::uint32_t>(line[7], 16);
        if (!destination || !flags || !metric || !mask) continue;
        if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
        if (!best || *metric < bestMetric) {
            best = std::string(line[0]);
            bestMetric = *metric;
        }
    }
    return best;
}

bool isVirtualInterface(std::string_view name) noexcept {
    return name.starts_with("docker") || name.starts_with("veth") || name.starts_with("br-") ||
           name.starts_with("virbr");
}

std::optional<std::string> lanIPv4Address(std::optional<std::string_view> routeTable,
                                          const std::vector<NetworkInterfaceAddress>& interfaces) {
    if (auto name = routeTable ? defaultRouteInterface(*routeTable) : std::nullopt) {
        for (const auto& entry : interfaces)
            if (entry.name == *name && entry.ipv4) return dotted(*entry.ipv4);
    }
    for (const auto& entry : interfaces) {
        if (!entry.up || entry.loopback || !entry.ipv4 || isVirtualInterface(entry.name)) continue;
        return dotted(*entry.ipv4);
    }
    return std::nullopt;
}

std::optional<std::string> modelDescription(std::optional<std::string> productName,
                                            std::optional<std::string> machineArchitecture) {
    if (!machineArchitecture || machineArchitecture->empty()) return std::nullopt;
    // DMI pads its fields with blanks and ends them with a line feed.
    auto name = productName ? trim(*productName) : std::string_view();
    if (name.empty()) return machineArchitecture;
    return fmt::format("{} ({})", name, *machineArchitecture);
}

}  // namespace bexil
