#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bexil {

// A listening TCP socket (IPv4 or IPv6) and a process that holds it.
struct ListeningSocket {
    std::int64_t port = 0;
    std::int64_t pid = 0;
    std::string command;
    // Absent when it cannot be read, is empty or is "/".
    std::optional<std::string> workingDirectory;
    bool operator==(const ListeningSocket&) const = default;
};

// The listening TCP sockets whose holders the caller may look at, read from
// the system's own tables instead of a tool run per question.
class ListeningSocketTable {
public:
    virtual ~ListeningSocketTable() = default;

    // Holder by holder in ascending PID order, each holder's sockets in
    // descriptor order; a socket held by several processes appears under
    // the first. Sockets of processes the caller may not inspect (another
    // user's, for an ordinary user) are left out. Nothing when the tables
    // cannot be read at all.
    virtual std::optional<std::vector<ListeningSocket>> listeningTcpSockets() const = 0;
};

}  // namespace bexil
