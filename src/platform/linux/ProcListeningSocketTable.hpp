#pragma once

#include <filesystem>

#include "platform/ListeningSocketTable.hpp"

namespace bexil {

// What `ss -ltnp` reads: the listening sockets from net/tcp and net/tcp6,
// matched by inode to the descriptors under every PID's fd folder, with the
// holder's comm and cwd, all below `procRoot`.
class ProcListeningSocketTable final : public ListeningSocketTable {
public:
    explicit ProcListeningSocketTable(std::filesystem::path procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

    std::optional<std::vector<ListeningSocket>> listeningTcpSockets() const override;

private:
    std::filesystem::path procRoot_;
};

}  // namespace bexil
