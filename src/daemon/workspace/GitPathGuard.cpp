#include "daemon/workspace/GitPathGuard.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

GitPathGuard::GitPathGuard(TildeExpander expand, Contains isPathInWorkspace, Send send, Log log)
    : expand_(std::move(expand)),
      contains_(std::move(isPathInWorkspace)),
      send_(std::move(send)),
      log_(std::move(log)) {}

asio::awaitable<std::optional<std::string>> GitPathGuard::guardGitPath(const WSPacket& request,
                                                                       const std::string& clientId,
                                                                       WSAction resultAction) const {
    auto path = request.value("path");
    if (!path) co_return std::nullopt;
    std::string expanded = expand_(*path);
    if (contains_(expanded)) co_return expanded;
    log_("git: path not in workspace \u2014 rejected: " + expanded);
    WSPacket reply(resultAction, WSPacket::Payload{{"success", "false"}, {"error", "Path not in workspace"}},
                   request.id());
    auto sending = send_(std::move(reply), clientId);
    co_await std::move(sending);
    co_return std::nullopt;
}

}  // namespace bexil::workspace
