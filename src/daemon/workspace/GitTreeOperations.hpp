#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/workspace/GitCommandRunner.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::workspace {

// Branches and the working tree of a workspace: list and switch branches,
// pull, stage and discard. Each operation runs its git calls one after
// another in `folder` (already passed by the path guard) and builds the one
// reply to `request`.
class GitTreeOperations {
public:
    explicit GitTreeOperations(GitCommandRunner& git);

    boost::asio::awaitable<WSPacket> branches(std::string folder, WSPacket request);
    // The caller has checked that `request` carries "branch".
    boost::asio::awaitable<WSPacket> checkout(std::string folder, WSPacket request);
    boost::asio::awaitable<WSPacket> pull(std::string folder, WSPacket request);
    boost::asio::awaitable<WSPacket> stage(std::string folder, WSPacket request);
    boost::asio::awaitable<WSPacket> discard(std::string folder, WSPacket request);

    // The entries of a "files" value exactly as they stand between the
    // commas; none for an absent or empty value.
    static std::vector<std::string> fileList(std::optional<std::string_view> files);
    // Local names in order, then remote names without their "origin/"
    // prefix, without symbolic refs and without repeats, as a JSON array.
    static std::string branchListJson(std::string_view localOutput, std::string_view remoteOutput);

private:
    GitCommandRunner& git_;
};

}  // namespace bexil::workspace
