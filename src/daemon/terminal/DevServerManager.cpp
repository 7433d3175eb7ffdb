#include "daemon/terminal/DevServerManager.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "daemon/terminal/DevServerPorts.hpp"
#include "shared/util/RunOn.hpp"
#include "shared/util/Uuid.hpp"
#include "shared/util/Outcome.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

std::string trimmedWhitespace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The first `count` characters of UTF-8 text, never cutting one in two.
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t at = 0, seen = 0;
    while (at < text.size() && seen < count) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        ++seen;
    }
    return text.substr(0, at);
}

Clock::Duration secondsOf(double s) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

}  // namespace

DevServerManager::DevServerManager(Services services, Callbacks callbacks, Options options)
    : strand_(asio::make_strand(services.executor)),
      services_(std::move(services)),
      callbacks_(std::move(callbacks)),
      options_(options) {}

std::shared_ptr<DevServerManager> DevServerManager::create(Services services, Callbacks callbacks, Options options) {
    return std::shared_ptr<DevServerManager>(new DevServerManager(std::move(services), std::move(callbacks), options));
}

std::shared_ptr<DevServerManager> DevServerManager::create(Services services, Callbacks callbacks) {
    return create(std::move(services), std::move(callbacks), Options{});
}

const std::set<std::string>& DevServerManager::allowedCommands() {
    static const std::set<std::string> words = {"npm",    "pnpm",    "yarn",    "bun",     "npx", "node",    "deno",
                                                "python", "python3", "ruby",    "cargo",   "go",  "make",    "docker",
                                                "gradle", "gradlew", "mvn",     "dotnet",  "php", "artisan", "mix",
                                                "elixir", "flask",   "uvicorn", "gunicorn"};
    return words;
}

std::string DevServerManager::commandWord(const std::string& command) {
    std::string first = command.substr(0, command.find(' '));
    auto slash = first.rfind('/');
    // "/usr/local/bin/" ends in a slash; its last component is the folder.
    while (slash != std::string::npos && slash + 1 == first.size() && first.size() > 1) {
        first.pop_back();
        slash = first.rfind('/');
    }
    return slash == std::string::npos ? first : first.substr(slash + 1);
}

// ---- entry points: each hops to the strand ----

PortMonitorService::Awaitable DevServerManager::devServerStart(std::string clientId, std::string requestId,
                                                               std::string path, std::string command,
                                                               std::optional<std::string> streamUrl) {
    auto op =
        runOn(strand_,
              [self = shared_from_this(), clientId = std::move(clientId), requestId = std::move(requestId),
               path = std::move(path), command = std::move(command), streamUrl = std::move(streamUrl)]() -> Awaitable {
                  auto run = self->startHere(clientId, requestId, path, command, streamUrl);
                  co_await std::move(run);
              });
    co_await std::move(op);
}

PortMonitorService::Awaitable DevServerManager::devServerStop(std::string clientId, std::string requestId,
                                                              std::string path) {
    auto op = runOn(strand_,
                    [self = shared_from_this(), clientId = std::move(clientId), requestId = std::move(requestId),
                     path = std::move(path)]() -> Awaitable {
                        auto run = self->stopHere(clientId, requestId, path);
                        co_await std::move(run);
                    });
    co_await std::move(op);
}

PortMonitorService::Awaitable DevServerManager::devServerStatus(std::string clientId, std::string requestId,
                                                                std::string path,
                                                                std::optional<std::string> streamUrl) {
    auto op = runOn(strand_,
                    [self = shared_from_this(), clientId = std::move(clientId), requestId = std::move(requestId),
                     path = std::move(path), streamUrl = std::move(streamUrl)]() -> Awaitable {
                        auto run = self->statusHere(clientId, requestId, path, streamUrl);
                        co_await std::move(run);
                    });
    co_await std::move(op);
}

PortMonitorService::Awaitable DevServerManager::detectPorts(std::string clientId, std::string requestId,
                                                            std::string path) {
    auto op = runOn(strand_,
                    [self = shared_from_this(), clientId = std::move(clientId), requestId = std::move(requestId),
                     path = std::move(path)]() -> Awaitable {
                        auto run = self->detectPortsHere(clientId, requestId, path);
                        co_await std::move(run);
                    });
    co_await std::move(op);
}

PortMonitorService::Awaitable DevServerManager::shutdownAll() {
    auto op = runOn(strand_, [self = shared_from_this()]() -> Awaitable {
        auto run = self->shutdownHere();
        co_await std::move(run);
    });
    co_await std::move(op);
}

PortMonitorService::Awaitable DevServerManager::handleOutput(std::string chunk, std::string path,
                                                             std::string sessionId) {
    auto op = runOn(strand_,
                    [self = shared_from_this(), chunk = std::move(chunk), path = std::move(path),
                     sessionId = std::move(sessionId)]() -> Awaitable {
                        auto run = self->handleOutputHere(chunk, path, sessionId);
                        co_await std::move(run);
                    });
    co_await std::move(op);
}

asio::awaitable<std::optional<DevServerEntry>> DevServerManager::entry(std::string path) {
    auto op = runOn(strand_, [self = shared_from_this(), path = std::move(path)]() -> std::optional<DevServerEntry> {
        auto it = self->entries_.find(path);
        if (it == self->entries_.end()) return std::nullopt;
        return it->second;
    });
    co_return co_await std::move(op);
}

asio::awaitable<std::size_t> DevServerManager::entryCount() {
    auto op = runOn(strand_, [self = shared_from_this()] { return self->entries_.size(); });
    co_return co_await std::move(op);
}

// ---- start ----

PortMonitorService::Awaitable DevServerManager::startHere(std::string clientId, std::string requestId, std::string path,
                                                          std::string command, std::optional<std::string> streamUrl) {
    if (operationLocks_.count(path)) {
        auto it = entries_.find(path);
        if (it != entries_.end()) {
            auto send = reply(clientId, requestId, WSAction::devServerStart,
                              {{"status", "running"}, {"sessionId", it->second.sessionId}});
            co_await std::move(send);
        }
        co_return;
    }
    operationLocks_.insert(path);
    // Every way out, an exception included, gives the lock back.
    struct Unlock {
        std::set<std::string>& locks;
        std::string path;
        ~Unlock() { locks.erase(path); }
    } unlock{operationLocks_, path};
    auto run = startLocked(clientId, requestId, path, command, streamUrl, options_.maxConflictRetries);
    co_await std::move(run);
}

PortMonitorService::Awaitable DevServerManager::startLocked(std::string clientId, std::string requestId,
                                                            std::string path, std::string command,
                                                            std::optional<std::string> streamUrl, int retriesLeft) {
    auto expected = expectedPort(streamUrl);

    if (auto it = entries_.find(path); it != entries_.end()) {
        DevServerEntry existing = it->second;
        auto runs = shellRuns(existing.sessionId);
        bool alive = co_await std::move(runs);
        if (alive && existing.detectedPort) alive = portAnswers(*existing.detectedPort);
        if (alive) {
            WSPacket::Payload payload{{"status", "running"}, {"sessionId", existing.sessionId}};
            if (existing.detectedPort)
                payload["port"] = std::to_string(*existing.detectedPort);
            else if (expected)
                payload["port"] = std::to_string(*expected);
            auto send = reply(clientId, requestId, WSAction::devServerStart, std::move(payload));
            co_await std::move(send);
            co_return;
        }
        auto removed = services_.registry.remove(existing.sessionId);
        co_await std::move(removed);
        entries_.erase(path);
        log("devServerStart: cleaned stale entry for " + path);
    }

    std::string word = commandWord(command);
    if (!allowedCommands().count(word)) {
        log("devServerStart: blocked disallowed command '" + word + "'");
        auto send = reply(clientId, requestId, WSAction::devServerStart,
                          {{"status", "error"}, {"error", "Command not allowed: " + word}});
        co_await std::move(send);
        co_return;
    }

    // Starts past this check count before their entry exists: a burst of
    // starts cannot pass the cap together.
    if (entries_.size() + startsUnderWay_ >= kMaxDevServers) {
        log("devServerStart: " + std::to_string(entries_.size() + startsUnderWay_) + " dev servers run already");
        auto send =
            reply(clientId, requestId, WSAction::devServerStart,
                  {{"status", "error"},
                   {"error", "Too many dev servers: at most " + std::to_string(kMaxDevServers) + " run at once"}});
        co_await std::move(send);
        co_return;
    }
    struct StartUnderWay {
        std::size_t& count;
        bool held = true;
        void release() {
            if (held) --count;
            held = false;
        }
        ~StartUnderWay() { release(); }
    } underWay{++startsUnderWay_};

    std::optional<PreparedCommand> prepared;
    if (callbacks_.rewriteSudoCommand) {
        auto rewrite = callbacks_.rewriteSudoCommand(command, path);
        prepared = co_await std::move(rewrite);
    } else {
        prepared = PreparedCommand{command, std::nullopt};
    }
    if (!prepared) {
        log("devServerStart: sudo password cancelled");
        auto send = reply(clientId, requestId, WSAction::sudoResult, {{"status", "cancelled"}});
        co_await std::move(send);
        co_return;
    }
    const bool withSudo = prepared->password.has_value();

    std::string sessionId = newUuidText();
    auto making = outcomeOf([&] { return services_.registry.create(sessionId, path); });
    auto made = co_await std::move(making);
    if (made.failure) {
        if (prepared->password) wipeSecret(*prepared->password);
        auto send = reply(clientId, requestId, WSAction::error, {{"message", "Dev server failed: " + *made.failure}});
        co_await std::move(send);
        co_return;
    }

    DevServerEntry fresh;
    fresh.workspacePath = path;
    fresh.sessionId = sessionId;
    fresh.startedAt = services_.clock.wallNow();
    entries_[path] = std::move(fresh);
    underWay.release();

    std::weak_ptr<DevServerManager> weak = shared_from_this();
    auto attach = services_.registry.withSession(sessionId, [weak, path, sessionId](TerminalSession& session) {
        session.setOnPacedOutput([weak, path, sessionId](std::string_view text, SendReceipt receipt) {
            if (auto self = weak.lock()) self->takeOutput(path, sessionId, text, std::move(receipt));
        });
    });
    co_await std::move(attach);

    auto setup = services_.registry.send(sessionId, kNodeSetupLine);
    co_await std::move(setup);
    std::optional<std::string> privateInput;
    if (prepared->password) {
        privateInput.emplace();
        privateInput->reserve(prepared->password->size() + 1);
        *privateInput += *prepared->password;
        *privateInput += '\n';
        wipeSecret(*prepared->password);
        prepared->password.reset();
    }
    auto run = services_.registry.send(sessionId, prepared->command, std::move(privateInput));
    co_await std::move(run);

    log("devServerStart: running '" + command + "' in " + path + (withSudo ? " (with sudo)" : ""));

    auto wait = waitForPort(path, expected, withSudo ? options_.sudoStartTimeout : options_.startTimeout);
    bool cameUp = co_await std::move(wait);

    if (!cameUp) {
        log("devServerStart: timeout, scanning common ports");
        if (expected && portAnswers(*expected)) {
            markReady(path, *expected);
            auto send = reply(clientId, requestId, WSAction::devServerStart,
                              {{"status", "ready"}, {"port", std::to_string(*expected)}, {"sessionId", sessionId}});
            co_await std::move(send);
            co_return;
        }
        auto scan = fallbackScan(path, sessionId, clientId, requestId, std::nullopt);
        co_await std::move(scan);
        co_return;
    }

    auto confirm = confirmAlive(sessionId, path);
    bool confirmed = co_await std::move(confirm);
    auto it = entries_.find(path);
    std::optional<int> port;
    if (confirmed && it != entries_.end()) port = it->second.detectedPort;
    if (!confirmed && it != entries_.end() && !it->second.detectedPort && expected) {
        // The server answers on the stream URL's port but never printed a
        // port line: it is up, and ending it would throw a working server away.
        auto runs = shellRuns(sessionId);
        bool shellAlive = co_await std::move(runs);
        it = entries_.find(path);
        if (shellAlive && it != entries_.end() && !it->second.detectedPort && portAnswers(*expected)) {
            markReady(path, *expected);
            port = *expected;
        }
    }
    if (port) {
        markReady(path, *port);
        log("devServerStart: confirmed running on port " + std::to_string(*port));
        auto send = reply(clientId, requestId, WSAction::devServerStart,
                          {{"status", "ready"}, {"port", std::to_string(*port)}, {"sessionId", sessionId}});
        co_await std::move(send);
        if (streamUrl && !streamUrl->empty()) openBrowserToUrl(*streamUrl);
        co_return;
    }

    std::optional<std::int32_t> conflict;
    if (auto e = entries_.find(path); e != entries_.end()) conflict = e->second.conflictDetector.conflictPID;
    log("devServerStart: process died after startup (conflictPID=" +
        (conflict ? std::to_string(*conflict) : std::string("none")) + ")");
    auto ended = endShell(sessionId, 1.0);
    co_await std::move(ended);
    entries_.erase(path);

    if (!conflict || retriesLeft <= 0) {
        auto scan = fallbackScan(path, sessionId, clientId, requestId, std::string("Dev server exited unexpectedly"));
        co_await std::move(scan);
        co_return;
    }
    log("devServerStart: killing conflicting process PID " + std::to_string(*conflict));
    auto kill = services_.scanner.killProcess(*conflict, 1.0);
    co_await std::move(kill);
    log("devServerStart: retrying after killing conflicting process");
    auto retry = startLocked(clientId, requestId, path, command, streamUrl, retriesLeft - 1);
    co_await std::move(retry);
}

PortMonitorService::Awaitable DevServerManager::fallbackScan(std::string path, std::string sessionId,
                                                             std::string clientId, std::string requestId,
                                                             std::optional<std::string> errorText) {
    auto scan = services_.scanner.scanAllListeningPorts();
    auto ports = co_await std::move(scan);
    for (const auto& p : ports) {
        if (!commonDevPorts().count(p.port) || !isDevProcessName(p.processName)) continue;
        auto probe = services_.scanner.probeHttp(static_cast<std::uint16_t>(p.port), "127.0.0.1");
        if (!co_await std::move(probe)) continue;
        log("devServerStart: found existing server on port " + std::to_string(p.port));
        markReady(path, static_cast<int>(p.port));
        auto send = reply(clientId, requestId, WSAction::devServerStart,
                          {{"status", "ready"}, {"port", std::to_string(p.port)}, {"sessionId", sessionId}});
        co_await std::move(send);
        co_return;
    }
    if (errorText) {
        entries_.erase(path);
        auto send = reply(clientId, requestId, WSAction::devServerStart, {{"status", "error"}, {"error", *errorText}});
        co_await std::move(send);
    } else {
        auto send = reply(clientId, requestId, WSAction::devServerStart,
                          {{"status", "started_unconfirmed"}, {"sessionId", sessionId}});
        co_await std::move(send);
    }
}

void DevServerManager::openBrowserToUrl(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (parsed &&
        (parsed->scheme_id() == boost::urls::scheme::http || parsed->scheme_id() == boost::urls::scheme::https)) {
        if (services_.openUrl) services_.openUrl(url);
        return;
    }
    log("openBrowserToUrl: blocked non-http URL '" + url + "'");
}

// ---- readiness ----

void DevServerManager::takeOutput(const std::string& path, const std::string& sessionId, std::string_view text,
                                  SendReceipt receipt) {
    {
        std::lock_guard lock(pendingMutex_);
        auto [pending, fresh] = pendingOutput_.try_emplace(sessionId);
        pending->second.text.append(text);
        pending->second.receipts.push_back(std::move(receipt));
        if (!fresh) return;
    }
    asio::co_spawn(strand_, lookAtOutput(path, sessionId), asio::detached);
}

PortMonitorService::Awaitable DevServerManager::lookAtOutput(std::string path, std::string sessionId) {
    auto self = shared_from_this();
    for (;;) {
        PendingOutput taken;
        {
            std::lock_guard lock(pendingMutex_);
            auto pending = pendingOutput_.find(sessionId);
            if (pending == pendingOutput_.end()) co_return;
            if (pending->second.text.empty()) {
                pendingOutput_.erase(pending);
                co_return;
            }
            std::swap(taken, pending->second);
        }
        auto look = handleOutputHere(std::move(taken.text), path, sessionId);
        co_await std::move(look);
    }
}

PortMonitorService::Awaitable DevServerManager::handleOutputHere(std::string chunk, std::string path,
                                                                 std::string sessionId) {
    auto it = entries_.find(path);
    if (it == entries_.end()) co_return;
    bool wasReady = it->second.readyDetector.isReady;
    it->second.readyDetector.feed(chunk);
    it->second.conflictDetector.feed(chunk);
    if (!wasReady && it->second.readyDetector.isReady) {
        if (auto port = extractPort(it->second.readyDetector.accumulatedOutput)) markReady(path, *port);
    }
    if (callbacks_.detectSudoPrompt) {
        auto watch = callbacks_.detectSudoPrompt(chunk, sessionId);
        co_await std::move(watch);
    }
    // At most a line a second, however fast the server prints.
    auto now = services_.clock.now();
    if (lastOutputLog_ && now - *lastOutputLog_ < std::chrono::seconds(1)) co_return;
    lastOutputLog_ = now;
    log("devServer[" + sessionId.substr(0, 8) + "]: " + firstCharacters(trimmedWhitespace(chunk), 200));
}

void DevServerManager::markReady(const std::string& path, int port) {
    auto it = entries_.find(path);
    if (it == entries_.end()) return;
    it->second.detectedPort = port;
    it->second.state = DevServerState::ready(port);
}

asio::awaitable<bool> DevServerManager::waitForPort(std::string path, std::optional<std::uint16_t> expected,
                                                    std::chrono::seconds timeout) {
    const auto polls = 2 * timeout.count();
    for (std::int64_t poll = 0; poll < polls; ++poll) {
        auto nap = pause(0.5);
        co_await std::move(nap);
        auto it = entries_.find(path);
        if (it != entries_.end() && it->second.readyDetector.isReady) co_return true;
        if (expected && portAnswers(*expected)) co_return true;
    }
    co_return false;
}

asio::awaitable<bool> DevServerManager::confirmAlive(std::string sessionId, std::string path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto nap = pause(0.25);
        co_await std::move(nap);
        auto runs = shellRuns(sessionId);
        if (!co_await std::move(runs)) co_return false;
        auto it = entries_.find(path);
        if (it == entries_.end() || !it->second.detectedPort) continue;
        if (portAnswers(*it->second.detectedPort)) {
            auto record = recordProcessGroup(path);
            co_await std::move(record);
            co_return true;
        }
    }
    auto runs = shellRuns(sessionId);
    bool running = co_await std::move(runs);
    auto it = entries_.find(path);
    if (!running || it == entries_.end() || !it->second.detectedPort) co_return false;
    int port = *it->second.detectedPort;
    auto record = recordProcessGroup(path);
    co_await std::move(record);
    co_return portAnswers(port);
}

PortMonitorService::Awaitable DevServerManager::recordProcessGroup(std::string path) {
    auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.detectedPort) co_return;
    int port = *it->second.detectedPort;
    auto scan = services_.scanner.scanAllListeningPorts();
    auto ports = co_await std::move(scan);
    auto found = std::find_if(ports.begin(), ports.end(), [&](const ScannedPort& p) { return p.port == port; });
    if (found == ports.end() || found->pid < 1 || found->pid > INT32_MAX) co_return;
    auto pid = static_cast<std::int32_t>(found->pid);
    auto group = services_.processes.processGroupOf(pid);
    it = entries_.find(path);
    if (it == entries_.end()) co_return;
    it->second.processGroupId = group && *group >= 1 ? *group : pid;
}

// ---- stop, status, ports, shut-down ----

PortMonitorService::Awaitable DevServerManager::stopHere(std::string clientId, std::string requestId,
                                                         std::string path) {
    auto it = entries_.find(path);
    if (it == entries_.end()) {
        auto send = reply(clientId, requestId, WSAction::devServerStop, {{"status", "stopped"}, {"portFreed", "true"}});
        co_await std::move(send);
        co_return;
    }
    DevServerEntry stopping = it->second;
    // Ctrl-C written into the shell's pipe would reach nothing: the
    // interrupt is a signal to the shell's process group.
    auto interrupt = services_.registry.interrupt(stopping.sessionId);
    co_await std::move(interrupt);
    auto nap = pause(0.5);
    co_await std::move(nap);
    if (stopping.processGroupId) {
        auto kill = services_.scanner.killProcessGroup(*stopping.processGroupId, 1.5);
        co_await std::move(kill);
    }
    auto ended = endShell(stopping.sessionId, 1.5);
    co_await std::move(ended);

    bool freed = true;
    if (stopping.detectedPort) {
        auto wait = services_.scanner.waitForPortFree(static_cast<std::uint16_t>(*stopping.detectedPort), 5);
        freed = co_await std::move(wait);
        if (!freed) log("devServerStop: port " + std::to_string(*stopping.detectedPort) + " still occupied after kill");
    }
    entries_.erase(path);
    log("devServerStop: stopped for " + path);
    auto send = reply(clientId, requestId, WSAction::devServerStop,
                      {{"status", "stopped"}, {"portFreed", freed ? "true" : "false"}});
    co_await std::move(send);
}

PortMonitorService::Awaitable DevServerManager::statusHere(std::string clientId, std::string requestId,
                                                           std::string path, std::optional<std::string> streamUrl) {
    auto it = entries_.find(path);
    if (it == entries_.end()) {
        auto send = reply(clientId, requestId, WSAction::devServerStatus, {{"running", "false"}});
        co_await std::move(send);
        co_return;
    }
    DevServerEntry current = it->second;
    auto found = services_.registry.find(current.sessionId);
    auto session = co_await std::move(found);
    if (!session || !session->isRunning()) {
        entries_.erase(path);
        auto send = reply(clientId, requestId, WSAction::devServerStatus, {{"running", "false"}});
        co_await std::move(send);
        co_return;
    }
    auto expected = expectedPort(streamUrl);
    bool running = true;
    if (expected) {
        running = portAnswers(*expected);
        if (!running) log("devServerStatus: shell alive but port " + std::to_string(*expected) + " closed");
    } else if (current.detectedPort) {
        running = portAnswers(*current.detectedPort);
    }
    WSPacket::Payload payload{{"running", running ? "true" : "false"}};
    if (running) {
        if (expected) {
            payload["port"] = std::to_string(*expected);
        } else if (auto again = entries_.find(path); again != entries_.end() && again->second.detectedPort) {
            payload["port"] = std::to_string(*again->second.detectedPort);
        }
    }
    auto send = reply(clientId, requestId, WSAction::devServerStatus, std::move(payload));
    co_await std::move(send);
}

PortMonitorService::Awaitable DevServerManager::detectPortsHere(std::string clientId, std::string requestId,
                                                                std::string path) {
    log("detectPorts: scanning for " + path);
    auto scan = services_.scanner.scanAllListeningPorts();
    auto all = co_await std::move(scan);
    auto ports = ListeningPortScanner::filterPortsForWorkspace(path, all);
    boost::json::array list;
    for (const auto& p : ports) {
        bool inWorkspace = p.workingDirectory && p.workingDirectory->compare(0, path.size(), path) == 0;
        list.push_back(boost::json::object{{"port", std::to_string(p.port)},
                                           {"process", p.processName},
                                           {"pid", std::to_string(p.pid)},
                                           {"match", inWorkspace ? "workspace" : "global"}});
    }
    log("detectPorts: found " + std::to_string(ports.size()) + " ports");
    auto send = reply(clientId, requestId, WSAction::proxyDetectPortsResult,
                      {{"ports", boost::json::serialize(list)}, {"success", "true"}});
    co_await std::move(send);
}

PortMonitorService::Awaitable DevServerManager::shutdownHere() {
    auto taken = entries_;
    // Every server gets its grace at the same moment: one after another they
    // would outlast the program's own wait at quit.
    struct Server {
        std::optional<int> pid;    // the recorded server
        std::optional<int> group;  // its group, when it has one of its own
        std::shared_ptr<TerminalSession> shell;
    };
    std::vector<Server> servers;
    for (const auto& [path, stopping] : taken) {
        auto interrupt = services_.registry.interrupt(stopping.sessionId);
        co_await std::move(interrupt);
        Server server;
        if (stopping.processGroupId) {
            server.pid = *stopping.processGroupId;
            auto group = services_.processes.processGroupOf(*server.pid);
            if (group && *group >= 1) server.group = *group;
        }
        auto found = services_.registry.find(stopping.sessionId);
        server.shell = co_await std::move(found);
        servers.push_back(std::move(server));
    }
    auto signal = [this](const Server& server, ProcessSignal s) {
        if (server.group)
            services_.processes.signalProcessGroup(*server.group, s);
        else if (server.pid)
            services_.processes.signalProcess(*server.pid, s);
    };
    auto anyLeft = [this, &servers] {
        for (const auto& server : servers) {
            if (server.pid && services_.processes.exists(*server.pid)) return true;
            if (server.shell && server.shell->processGroupAlive()) return true;
        }
        return false;
    };
    for (const auto& server : servers) {
        signal(server, ProcessSignal::terminate);
        if (server.shell) server.shell->terminate();
    }
    auto waitFor = [this, &anyLeft](double seconds) -> asio::awaitable<void> {
        auto deadline = services_.clock.now() + secondsOf(seconds);
        while (anyLeft() && services_.clock.now() < deadline) {
            auto nap = pause(kShutdownPoll);
            co_await std::move(nap);
        }
    };
    auto grace = waitFor(kShutdownGrace);
    co_await std::move(grace);
    if (anyLeft()) {
        for (const auto& server : servers) {
            signal(server, ProcessSignal::kill);
            if (server.shell) services_.processes.signalProcessGroup(server.shell->pid(), ProcessSignal::kill);
        }
        auto settle = waitFor(kShutdownKillWait);
        co_await std::move(settle);
    }
    for (const auto& [path, stopping] : taken) {
        auto removed = services_.registry.remove(stopping.sessionId);
        co_await std::move(removed);
    }
    entries_.clear();
    log("shutdownAll: all dev servers stopped");
}

// ---- helpers ----

asio::awaitable<bool> DevServerManager::shellRuns(std::string sessionId) {
    auto found = services_.registry.find(std::move(sessionId));
    auto session = co_await std::move(found);
    co_return session && session->isRunning();
}

asio::awaitable<std::optional<int>> DevServerManager::shellPid(std::string sessionId) {
    auto found = services_.registry.find(std::move(sessionId));
    auto session = co_await std::move(found);
    if (!session) co_return std::nullopt;
    co_return session->pid();
}

PortMonitorService::Awaitable DevServerManager::endShell(std::string sessionId, double graceSeconds) {
    auto lookup = shellPid(sessionId);
    auto pid = co_await std::move(lookup);
    // The shell leads its own group, so its PID names the group; the daemon's
    // own group is refused by the platform layer.
    if (pid && *pid > 1 && services_.processes.signalProcessGroup(*pid, ProcessSignal::terminate) == 0) {
        auto grace = pause(graceSeconds);
        co_await std::move(grace);
        services_.processes.signalProcessGroup(*pid, ProcessSignal::kill);
    }
    auto removed = services_.registry.remove(sessionId);
    co_await std::move(removed);
}

PortMonitorService::Awaitable DevServerManager::reply(const std::string& clientId, const std::string& requestId,
                                                      WSAction action, WSPacket::Payload payload) {
    if (!callbacks_.sendPacket) co_return;
    WSPacket packet(action, std::move(payload), requestId);
    auto send = callbacks_.sendPacket(std::move(packet), clientId);
    co_await std::move(send);
}

PortMonitorService::Awaitable DevServerManager::pause(double seconds) {
    try {
        auto wait = sleepFor(services_.clock, secondsOf(seconds));
        co_await std::move(wait);
    } catch (const boost::system::system_error&) {
        // A cancelled pause counts as done; no wait ends because of it.
    }
}

void DevServerManager::log(std::string text) {
    if (callbacks_.logMessage) callbacks_.logMessage(std::move(text));
}

bool DevServerManager::portAnswers(int port) {
    if (port < 1 || port > 65535) return false;
    auto p = static_cast<std::uint16_t>(port);
    return isPortOpen(p, "127.0.0.1") || isPortOpenIPv6(p);
}

}  // namespace bexil::terminal
