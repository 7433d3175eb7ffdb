#include "platform/linux/LinuxSystemProbes.hpp"

#include <cctype>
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

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(kMaxFileSize), '\0');
    in.read(text.data(), kMaxFileSize);
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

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
    return firstPrivateIPv4(*interfaces);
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

bool isPrivateIPv4(std::uint32_t address) noexcept {
    return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1u) || (address >> 16) == ((192u << 8) | 168u);
}

std::optional<std::string> firstPrivateIPv4(const std::vector<NetworkInterfaceAddress>& interfaces) {
    for (const auto& entry : interfaces) {
        if (!entry.up || entry.loopback || !entry.ipv4 || !isPrivateIPv4(*entry.ipv4)) continue;
        auto a = *entry.ipv4;
        return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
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
