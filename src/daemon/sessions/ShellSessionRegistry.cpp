#include "daemon/sessions/ShellSessionRegistry.hpp"

#include <algorithm>
#include <cerrno>

#include "shared/util/RunOn.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

template <class Map>
auto findIn(const Map& map, const std::string& id) -> typename Map::mapped_type {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}

}  // namespace

ShellSessionRegistry::ShellSessionRegistry(asio::any_io_executor executor, TerminalSession::Services services)
    : strand_(asio::make_strand(std::move(executor))), services_(std::move(services)) {}

ShellSessionRegistry::~ShellSessionRegistry() {
    std::vector<std::shared_ptr<TerminalSession>> shells;
    for (auto& [id, session] : sessions_) shells.push_back(session);
    TerminalSession::endAllAndWait(shells, TerminalSession::kTerminateGrace);
}

asio::awaitable<std::shared_ptr<TerminalSession>> ShellSessionRegistry::create(
    std::string id, std::optional<std::string> workingDirectory) {
    auto op =
        runOn(strand_,
              [this, id = std::move(id),
               cwd = std::move(workingDirectory)]() -> asio::awaitable<std::shared_ptr<TerminalSession>> {
                  // A shell that has ended leaves room for another.
                  auto running = std::count_if(sessions_.begin(), sessions_.end(),
                                               [](const auto& entry) { return entry.second->isRunning(); });
                  if (static_cast<std::size_t>(running) >= kMaxShells)
                      throw LaunchError("shell", EMFILE,
                                        "Too many shells: at most " + std::to_string(kMaxShells) + " run at once");
                  auto session = TerminalSession::create(id, cwd, services_);
                  sessions_[id] = session;
                  co_return session;
              });
    co_return co_await std::move(op);
}

asio::awaitable<void> ShellSessionRegistry::insert(std::string id, std::shared_ptr<TerminalSession> session) {
    auto op = runOn(strand_, [this, id = std::move(id), session = std::move(session)]() -> asio::awaitable<void> {
        sessions_[id] = session;
        co_return;
    });
    co_await std::move(op);
}

asio::awaitable<std::shared_ptr<TerminalSession>> ShellSessionRegistry::find(std::string id) {
    auto op = runOn(strand_, [this, id = std::move(id)]() -> asio::awaitable<std::shared_ptr<TerminalSession>> {
        co_return findIn(sessions_, id);
    });
    co_return co_await std::move(op);
}

asio::awaitable<bool> ShellSessionRegistry::remove(std::string id) {
    auto op = runOn(strand_, [this, id = std::move(id)]() -> asio::awaitable<bool> {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) co_return false;
        it->second->terminate();
        sessions_.erase(it);
        co_return true;
    });
    co_return co_await std::move(op);
}

asio::awaitable<bool> ShellSessionRegistry::withSession(std::string id, std::function<void(TerminalSession&)> action) {
    auto op = runOn(strand_, [this, id = std::move(id), action = std::move(action)]() -> asio::awaitable<bool> {
        auto session = findIn(sessions_, id);
        if (!session) co_return false;
        action(*session);
        co_return true;
    });
    co_return co_await std::move(op);
}

asio::awaitable<bool> ShellSessionRegistry::withShellAmong(std::vector<int> pids,
                                                           std::function<void(TerminalSession&)> action) {
    auto op = runOn(strand_, [this, pids = std::move(pids), action = std::move(action)]() -> asio::awaitable<bool> {
        for (int pid : pids)
            for (const auto& [id, session] : sessions_)
                if (session && session->isRunning() && session->pid() == pid) {
                    action(*session);
                    co_return true;
                }
        co_return false;
    });
    co_return co_await std::move(op);
}

asio::awaitable<bool> ShellSessionRegistry::send(std::string id, std::string text,
                                                 std::optional<std::string> privateInput) {
    auto input = std::make_shared<std::optional<std::string>>(std::move(privateInput));
    std::function<void(TerminalSession&)> action = [text = std::move(text), input](TerminalSession& session) {
        session.send(text, std::move(*input));
    };
    auto op = withSession(std::move(id), std::move(action));
    bool found = co_await std::move(op);
    if (*input) wipeSecret(**input);
    co_return found;
}

asio::awaitable<bool> ShellSessionRegistry::writeRawInput(std::string id, std::string bytes) {
    auto raw = std::make_shared<std::string>(std::move(bytes));
    std::function<void(TerminalSession&)> action = [raw](TerminalSession& session) {
        session.writeRawInput(std::move(*raw));
    };
    auto op = withSession(std::move(id), std::move(action));
    bool found = co_await std::move(op);
    wipeSecret(*raw);
    co_return found;
}

asio::awaitable<bool> ShellSessionRegistry::interrupt(std::string id) {
    std::function<void(TerminalSession&)> action = [](TerminalSession& session) { session.interrupt(); };
    auto op = withSession(std::move(id), std::move(action));
    co_return co_await std::move(op);
}

asio::awaitable<std::size_t> ShellSessionRegistry::sessionCount() {
    auto op = runOn(strand_, [this]() -> asio::awaitable<std::size_t> { co_return sessions_.size(); });
    co_return co_await std::move(op);
}

asio::awaitable<std::vector<std::string>> ShellSessionRegistry::sessionIds() {
    auto op = runOn(strand_, [this]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> ids;
        for (const auto& entry : sessions_) ids.push_back(entry.first);
        co_return ids;
    });
    co_return co_await std::move(op);
}

}  // namespace bexil::terminal
