#include "daemon/core/AgentServices.hpp"

#include <system_error>

namespace bexil {
namespace {

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return false;
    using std::filesystem::perms;
    return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

}  // namespace

std::vector<std::filesystem::path> BasicAgentServices::openClawCandidates() const {
    return {"/usr/local/bin/openclaw", "/opt/homebrew/bin/openclaw", home_ / ".openclaw/bin/openclaw",
            home_ / ".local/bin/openclaw"};
}

boost::asio::awaitable<bool> BasicAgentServices::isOpenClawInstalled() {
    for (const auto& candidate : openClawCandidates())
        if (isExecutableFile(candidate)) co_return true;
    co_return false;
}

}  // namespace bexil
