/*
 * Runs a WebSocket relay on the loopback address that logs in Macs and phones, pairs them by user
 * and passes messages between them. Each accepted socket gets a coroutine that does the upgrade,
 * checks the first message as a login, then forwards until a read fails and cleans up. Socket
 * state belongs to one io thread and needs no lock; public methods reach it by posting work there.
 * What tests read, such as logins, passages and who is online, sits in the relay object under its
 * mutex, and each change wakes the waiting tests.
 */
#include "support/standin/StandinRelay.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Uuid.hpp"
#include "support/standin/PausableTcpStream.hpp"
#include "support/standin/StandinBackend.hpp"
#include "support/standin/StandinRelayLogin.hpp"

namespace bexil::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The data is shared, so one message sent to many sockets is stored once. A close entry has no
// data.
struct Outgoing {
    enum class Kind { text, binary, close };
    Kind kind = Kind::text;
    std::shared_ptr<const std::string> data;
};

Outgoing textOf(std::string text) {
    return {Outgoing::Kind::text, std::make_shared<const std::string>(std::move(text))};
}

std::string controlPacket(WSAction action, std::optional<WSPacket::Payload> payload = std::nullopt) {
    return WSPacket(action, std::move(payload)).encode();
}

// A UUID is parsed and written in its lower-case form; other text is lowered byte by byte. Taking
// unsigned char keeps tolower defined for bytes above 127.
std::string lowerCase(std::string_view text) {
    auto id = parseUuid(text);
    if (id) return uuidLower(*id);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

}  // namespace

// Once the thread runs, the members are touched only on it. The thread and the accept and session
// coroutines each hold a shared_ptr to the server.
struct StandinRelay::Server : std::enable_shared_from_this<StandinRelay::Server> {
    struct Connection : std::enable_shared_from_this<Connection> {
        explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}

        websocket::stream<PausableTcpStream> ws;
        std::deque<Outgoing> queue;
        // True while a writeLoop is running for this socket, so that send() doesn't start a second
        // one.
        bool writing = false;
        bool closed = false;
        bool loggedIn = false;
        Role role = Role::unknown;
        std::string userId;
        std::string machineId;              // a Mac's own id, or the one a phone asked for
        // Only the phone points to its Mac; the Mac keeps just a count, so the two don't keep each
        // other alive.
        std::shared_ptr<Connection> bound;  // a phone's Mac
        // The count as of the last rebind(), kept to notice when it falls to zero.
        std::size_t phones = 0;             // a Mac's phones
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    explicit Server(StandinRelay& relay) : owner(relay) {}

    StandinRelay& owner;
    net::io_context io;
    tcp::acceptor acceptor{io};
    bool stopping = false;
    std::set<ConnectionPtr> open;         // every socket, from accept to close
    // The order matters: a phone that named no Mac gets the first one here that belongs to its
    // user.
    std::vector<ConnectionPtr> machines;  // logged-in Macs, in login order
    std::vector<ConnectionPtr> phones;    // logged-in phones

    // Port 0 lets the system pick a free port, which start() reads back. Address reuse helps
    // comeBack() bind the same port soon after a stop. The accept loop is only queued here and
    // begins when the io thread runs.
    void listen(std::uint16_t port) {
        tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        net::co_spawn(io, acceptLoop(shared_from_this()), net::detached);
    }

    static net::awaitable<void> acceptLoop(std::shared_ptr<Server> self) {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await self->acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
            // Closing the acceptor in shutdown() makes the pending accept fail, and that ends this
            // loop.
            if (ec || self->stopping) co_return;
            socket.set_option(tcp::no_delay(true), ec);
            auto connection = std::make_shared<Connection>(std::move(socket));
            self->open.insert(connection);
            net::co_spawn(self->io, serve(self, connection), net::detached);
        }
    }

    static net::awaitable<void> serve(std::shared_ptr<Server> self, ConnectionPtr connection) {
        // Every exit from session() comes through this cleanup, whether the upgrade, the login or
        // a later read failed. Marking the socket closed makes send() ignore it and stops a
        // writeLoop still waiting on a write.
        co_await self->session(connection);
        self->logout(connection);
        connection->closed = true;
        connection->queue.clear();
        error_code ignored;
        beast::get_lowest_layer(connection->ws).socket().close(ignored);
        self->open.erase(connection);
    }

    net::awaitable<void> session(ConnectionPtr connection) {
        auto& ws = connection->ws;
        error_code ec;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The upgrade request is read as plain HTTP first, so that its target can be checked and a
        // 404 sent. The parsed request is then handed to async_accept, which doesn't read it
        // again.
        co_await http::async_read(ws.next_layer(), buffer, request, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        std::string_view target = request.target();
        // Only the part before "?" is compared, so "/ws?x=1" is accepted as "/ws".
        if (!websocket::is_upgrade(request) || target.substr(0, target.find('?')) != "/ws") {
            http::response<http::string_body> answer{http::status::not_found, request.version()};
            answer.set(http::field::content_type, "text/plain");
            answer.body() = "not found";
            answer.prepare_payload();
            co_await http::async_write(ws.next_layer(), answer, net::redirect_error(net::use_awaitable, ec));
            co_return;
        }

        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(10);
        // Without an idle timeout or pings of the relay's own, a silent socket stays open, and a
        // peer has to find a dead link by itself.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        // A larger message makes the read fail, which ends the session.
        ws.read_message_max(kMaxMessageBytes);
        ws.auto_fragment(false);
        co_await ws.async_accept(request, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;

        beast::flat_buffer message;
        co_await ws.async_read(message, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        // Kept out of the co_await expression: g++ 12 destroys temporaries
        // of a conditional inside one twice.
        std::string first;
        // A binary first message leaves the text empty, so it fails to parse and is refused like
        // any other non-JSON text.
        if (ws.got_text()) first = beast::buffers_to_string(message.data());
        if (!co_await login(connection, std::move(first))) co_return;

        for (;;) {
            message.clear();
            co_await ws.async_read(message, net::redirect_error(net::use_awaitable, ec));
            if (ec) co_return;
            forward(*connection, ws.got_text(), beast::buffers_to_string(message.data()));
        }
    }

    // Checks the first message; true when the socket is logged in.
    net::awaitable<bool> login(ConnectionPtr connection, std::string text) {
        Login entry;
        error_code parseError;
        auto parsed = boost::json::parse(text, parseError);
        // Anything but an object leaves the frame empty, and the first branch below refuses that.
        // An empty object "{}" ends the same way.
        if (!parseError && parsed.is_object()) entry.frame = parsed.as_object();
        auto* role = entry.frame.if_contains("role");
        if (role && role->is_string() && role->get_string() == "machine") entry.role = Role::machine;
        if (role && role->is_string() && role->get_string() == "client") entry.role = Role::client;

        bool refuseMachines, closeAfterAuth, answerPings;
        {
            // The switches are copied together under the lock, which is released before the checks
            // and before any co_await.
            std::lock_guard lock(owner.mutex_);
            refuseMachines = owner.refuseMachines_;
            closeAfterAuth = owner.closeAfterAuth_;
            answerPings = owner.answerPings_;
        }

        standin::LoginVerdict verdict;
        // The order decides which reason is recorded: with both switches on, a Mac is closed after
        // its auth frame, not refused. Neither switch touches phones.
        if (entry.frame.empty()) {
            verdict.reason = "first message is not a JSON object";
        } else if (entry.role == Role::machine && closeAfterAuth) {
            verdict.reason = "closing after the auth frame";
        } else if (entry.role == Role::machine && refuseMachines) {
            verdict.reason = "refusing machines";
        } else if (entry.role == Role::machine) {
            // With a clock in the options, a test controls the time that the frame's timestamp is
            // compared with.
            auto now = owner.options_.clock ? owner.options_.clock->wallNow() : std::chrono::system_clock::now();
            verdict = standin::checkMachineLogin(entry.frame, owner.backend_, now, owner.options_.timestampTolerance);
        } else if (entry.role == Role::client) {
            verdict = standin::checkClientLogin(entry.frame, owner.backend_);
        } else {
            verdict.reason = "unknown role";
        }
        entry.accepted = verdict.accepted;
        entry.reason = verdict.reason;
        entry.userId = verdict.userId;
        entry.machineId = verdict.machineId;

        // Recorded before the close, so a test that sees its socket closed already finds the
        // entry. As loggedIn is still false, the later logout() does nothing.
        if (!verdict.accepted || stopping) {
            owner.record(std::move(entry));
            error_code ec;
            co_await connection->ws.async_close(websocket::close_code::policy_error,
                                                net::redirect_error(net::use_awaitable, ec));
            co_return false;
        }

        // Set before the login functions run, because rebind() matches sockets by these ids.
        connection->role = entry.role;
        connection->userId = verdict.userId;
        connection->machineId = verdict.machineId;
        connection->loggedIn = true;
        if (entry.role == Role::machine)
            loginMachine(connection, std::move(entry));
        else
            loginPhone(connection, std::move(entry));
        // setPaused() reaches only sockets that are already logged in, so a new one has to pause
        // itself here.
        if (!answerPings) connection->ws.next_layer().pause();
        co_return true;
    }

    // The login is recorded together with its effect and before anything is
    // sent, so a test that has seen the acknowledgement finds both.
    void loginMachine(const ConnectionPtr& machine, Login entry) {
        // A Mac that logs in again replaces its earlier socket, which may not
        // have noticed yet that its link is gone.
        for (auto& earlier : std::vector(machines)) {
            // The loop runs over a copy because removeMachine() erases from the original list.
            if (earlier->machineId != machine->machineId) continue;
            // This also clears loggedIn, so when the old session ends later, its logout() returns
            // at once and can't take the new socket's id off the online list.
            removeMachine(earlier);
            // The close goes through the queue, behind messages that are already waiting.
            send(*earlier, {Outgoing::Kind::close, nullptr});
        }
        machines.push_back(machine);
        {
            std::lock_guard lock(owner.mutex_);
            owner.online_.push_back(machine->machineId);
            owner.logins_.push_back(std::move(entry));
        }
        // notifyChanged() locks mutex_ itself, so the block above must have released it.
        owner.notifyChanged();
        send(*machine, textOf(controlPacket(WSAction::pong)));
        rebind(machine->userId);
        // rebind() reports "no clients" only when a count drops to zero. A new Mac starts at zero,
        // so it has to be told here.
        if (machine->phones == 0) send(*machine, textOf(controlPacket(WSAction::relayNoClients)));
    }

    void loginPhone(const ConnectionPtr& phone, Login entry) {
        phones.push_back(phone);
        {
            std::lock_guard lock(owner.mutex_);
            owner.clientUsers_.push_back(phone->userId);
            owner.logins_.push_back(std::move(entry));
        }
        owner.notifyChanged();
        // A phone gets no acknowledgement of its own. It hears that its Mac is online if one
        // matches, and otherwise nothing.
        rebind(phone->userId);
    }

    void removeMachine(const ConnectionPtr& machine) {
        machine->loggedIn = false;
        // The argument must not refer to an element of this list, as it is used again after the
        // erase. Both callers pass a pointer held elsewhere.
        std::erase(machines, machine);
        std::lock_guard lock(owner.mutex_);
        auto at = std::find(owner.online_.begin(), owner.online_.end(), machine->machineId);
        if (at != owner.online_.end()) owner.online_.erase(at);
    }

    void logout(const ConnectionPtr& connection) {
        if (!connection->loggedIn) return;
        connection->loggedIn = false;
        if (connection->role == Role::machine) {
            removeMachine(connection);
        } else {
            std::erase(phones, connection);
            std::lock_guard lock(owner.mutex_);
            // Removes a single entry, so a user with two phones is still counted once after one of
            // them leaves.
            auto at = std::find(owner.clientUsers_.begin(), owner.clientUsers_.end(), connection->userId);
            if (at != owner.clientUsers_.end()) owner.clientUsers_.erase(at);
        }
        owner.notifyChanged();
        // Runs after the removal, so a departed Mac can't be chosen again and a departed phone is
        // no longer counted.
        rebind(connection->userId);
    }

    // Puts each of the user's phones with its Mac after a login or logout and
    // tells every side what changed for it.
    void rebind(const std::string& userId) {
        // A phone that asked for one Mac gets that Mac or none. With Macs A and B logged in, in
        // that order, a phone that named none gets A, and moves to B when A leaves.
        auto machineFor = [&](const Connection& phone) -> ConnectionPtr {
            for (auto& machine : machines) {
                if (machine->userId != userId) continue;
                if (phone.machineId.empty() || phone.machineId == machine->machineId) return machine;
            }
            return nullptr;
        };
        for (auto& phone : phones) {
            if (phone->userId != userId) continue;
            auto machine = machineFor(*phone);
            // Sockets are compared, not ids. When a Mac has replaced its socket, its phones are
            // therefore told offline and then online for the same id.
            if (machine == phone->bound) continue;
            if (phone->bound)
                send(*phone, textOf(controlPacket(WSAction::relayMachineOffline,
                                                  WSPacket::Payload{{"machine_id", phone->bound->machineId}})));
            phone->bound = machine;
            if (machine)
                send(*phone, textOf(controlPacket(WSAction::relayMachineOnline,
                                                  WSPacket::Payload{{"machine_id", machine->machineId}})));
        }
        for (auto& machine : machines) {
            if (machine->userId != userId) continue;
            // Counted afresh once all phones are placed, so this loop must come second. Going from
            // 2 to 0 tells the Mac it has no clients; 2 to 1, 0 to 0 and 0 to 1 send nothing.
            auto count = static_cast<std::size_t>(std::count_if(
                phones.begin(), phones.end(), [&](const ConnectionPtr& phone) { return phone->bound == machine; }));
            if (machine->phones > 0 && count == 0) send(*machine, textOf(controlPacket(WSAction::relayNoClients)));
            machine->phones = count;
        }
    }

    void forward(Connection& from, bool isText, std::string data) {
        if (from.role == Role::client && isText && answeredInPlace(from, data)) return;
        // A phone's message counts only if it is text and the phone has a Mac. A Mac's message
        // counts even when no phone is bound to it.
        bool delivered = from.role == Role::client ? isText && from.bound : from.role == Role::machine;
        if (delivered) {
            {
                std::lock_guard lock(owner.mutex_);
                // Recorded before sending, so a test that has received the message also finds its
                // passage. The text is copied here because it is moved into the outgoing message
                // below.
                owner.passages_.push_back({from.role, !isText, data});
            }
            owner.notifyChanged();
        }
        Outgoing message{isText ? Outgoing::Kind::text : Outgoing::Kind::binary,
                         std::make_shared<const std::string>(std::move(data))};
        if (from.role == Role::client) {
            // Binary from a phone has no meaning for the Mac.
            if (isText && from.bound) send(*from.bound, message);
            return;
        }
        // Only phones bound to this very socket receive the message, so nothing crosses to another
        // Mac's phones.
        for (auto& phone : phones)
            if (phone->bound.get() == &from) send(*phone, message);
    }

    // A relay that speaks for the Mac answers the phone itself; nothing
    // reaches the Mac then.
    bool answeredInPlace(Connection& phone, const std::string& text) {
        StandIn standIn;
        {
            std::lock_guard lock(owner.mutex_);
            standIn = owner.standIn_;
        }
        if (!standIn) return false;
        // Called on a copy and without the lock, so it may use methods that take mutex_. It runs
        // on the io thread, so it must not call stop() or the send methods, which wait for that
        // thread.
        auto answer = standIn(text);
        if (!answer) return false;
        send(phone, {Outgoing::Kind::text, std::make_shared<const std::string>(std::move(*answer))});
        return true;
    }

    // Beast allows one write at a time per stream. The first message starts a writeLoop; later
    // ones just join the queue, and the running loop sends them in order.
    void send(Connection& to, Outgoing message) {
        if (to.closed) return;
        to.queue.push_back(std::move(message));
        if (to.writing) return;
        to.writing = true;
        net::co_spawn(io, writeLoop(to.shared_from_this()), net::detached);
    }

    static net::awaitable<void> writeLoop(ConnectionPtr connection) {
        auto& ws = connection->ws;
        // closed is checked again on each round because shutdown() or the end of the session can
        // set it while a write is pending.
        while (!connection->queue.empty() && !connection->closed) {
            // Moved into a local variable, which keeps the buffer alive until the write completes,
            // whatever happens to the queue.
            Outgoing message = std::move(connection->queue.front());
            connection->queue.pop_front();
            error_code ec;
            if (message.kind == Outgoing::Kind::close) {
                co_await ws.async_close(websocket::close_code::going_away, net::redirect_error(net::use_awaitable, ec));
                connection->closed = true;
                break;
            }
            // The text or binary mode is a setting of the stream, so it is set again for each
            // message.
            ws.text(message.kind == Outgoing::Kind::text);
            co_await ws.async_write(net::buffer(*message.data), net::redirect_error(net::use_awaitable, ec));
            if (ec) {
                connection->closed = true;
                break;
            }
        }
        // Whatever is left after a close or an error is dropped. Clearing the writing flag lets
        // the next send() start a new loop.
        connection->queue.clear();
        connection->writing = false;
    }

    void setPaused(bool paused) {
        for (auto& connection : open) {
            // A socket still in its handshake or login is left running; login() applies the switch
            // to it.
            if (!connection->loggedIn) continue;
            if (paused)
                connection->ws.next_layer().pause();
            else
                connection->ws.next_layer().resume();
        }
    }

    std::size_t sendToMachines(std::size_t bytes) {
        auto text = std::make_shared<const std::string>(bytes, 'x');
        for (auto& machine : machines) send(*machine, {Outgoing::Kind::text, text});
        // This is the number of sockets addressed, not of messages that arrived.
        return machines.size();
    }

    std::size_t sendToMachines(std::string message) {
        auto text = std::make_shared<const std::string>(std::move(message));
        for (auto& machine : machines) send(*machine, {Outgoing::Kind::text, text});
        return machines.size();
    }

    std::size_t sendToPhones(std::size_t bytes) { return sendToPhones(std::string(bytes, 'x')); }

    std::size_t sendToPhones(std::string message) {
        auto text = std::make_shared<const std::string>(std::move(message));
        for (auto& phone : phones) send(*phone, {Outgoing::Kind::text, text});
        return phones.size();
    }

    // Drops every socket at once, as a server that dies does.
    void shutdown() {
        stopping = true;
        error_code ignored;
        acceptor.close(ignored);
        // A copy is walked because sessions remove themselves from the open set as they end.
        for (auto& connection : std::vector(open.begin(), open.end())) {
            connection->closed = true;
            beast::get_lowest_layer(connection->ws).socket().close(ignored);
            // The thread's run() returns only when no work is left, so a paused connection must
            // not be left waiting.
            connection->ws.next_layer().resume();
        }
        for (auto& phone : phones) phone->bound = nullptr;
        machines.clear();
        phones.clear();
        {
            std::lock_guard lock(owner.mutex_);
            // Cleared at once, so tests see everybody gone without waiting for each session to
            // finish.
            owner.online_.clear();
            owner.clientUsers_.clear();
        }
        owner.notifyChanged();
    }
};

StandinRelay::StandinRelay(StandinBackend& backend) : StandinRelay(backend, Options{}) {}

StandinRelay::StandinRelay(StandinBackend& backend, Options options) : backend_(backend), options_(options) {}

// stop() joins the io thread, so the server can't use its reference to this object after it is
// gone.
StandinRelay::~StandinRelay() { stop(); }

void StandinRelay::start(std::uint16_t port) {
    if (server_) throw std::logic_error("the stand-in relay is already running");
    auto server = std::make_shared<Server>(*this);
    // Listening starts on the caller's thread: a failed bind throws from here with server_ still
    // unset, and clients can connect as soon as start() returns.
    server->listen(port);
    port_ = server->acceptor.local_endpoint().port();
    server_ = server;
    thread_ = std::thread([server] { server->io.run(); });
}

void StandinRelay::stop() {
    if (!server_) return;
    // The shutdown is posted, so socket state is still changed only on the io thread. join() then
    // waits for the remaining sessions, so stop() must not be called from that thread.
    net::post(server_->io, [server = server_] { server->shutdown(); });
    thread_.join();
    server_.reset();
}

bool StandinRelay::isRunning() const { return server_ != nullptr; }

std::uint16_t StandinRelay::port() const { return port_; }

std::string StandinRelay::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

// The port, switches, logins and passages are kept, so counts go on across goDown() and
// comeBack().
void StandinRelay::goDown() { stop(); }

void StandinRelay::comeBack() {
    if (port_ == 0) throw std::logic_error("the stand-in relay has never listened");
    start(port_);
}

void StandinRelay::record(Login login) {
    {
        std::lock_guard lock(mutex_);
        logins_.push_back(std::move(login));
    }
    notifyChanged();
}

// The version changes under the lock that waitFor() reads it with, and sleepers are woken after
// the lock is released.
void StandinRelay::notifyChanged() const {
    {
        std::lock_guard lock(mutex_);
        ++version_;
    }
    changed_.notify_all();
}

std::vector<StandinRelay::Passage> StandinRelay::passages() const {
    std::lock_guard lock(mutex_);
    return passages_;
}

std::vector<StandinRelay::Login> StandinRelay::logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
}

namespace {
// The caller must hold mutex_. Logins with an unknown role are counted under neither machines nor
// clients.
std::size_t countLogins(const std::vector<StandinRelay::Login>& logins, StandinRelay::Role role, bool accepted) {
    return static_cast<std::size_t>(std::count_if(logins.begin(), logins.end(), [&](const StandinRelay::Login& l) {
        return l.role == role && l.accepted == accepted;
    }));
}
}  // namespace

std::size_t StandinRelay::acceptedMachineLogins() const {
    std::lock_guard lock(mutex_);
    return countLogins(logins_, Role::machine, true);
}

std::size_t StandinRelay::refusedMachineLogins() const {
    std::lock_guard lock(mutex_);
    return countLogins(logins_, Role::machine, false);
}

std::size_t StandinRelay::acceptedClientLogins() const {
    std::lock_guard lock(mutex_);
    return countLogins(logins_, Role::client, true);
}

std::size_t StandinRelay::refusedClientLogins() const {
    std::lock_guard lock(mutex_);
    return countLogins(logins_, Role::client, false);
}

std::optional<StandinRelay::Login> StandinRelay::lastMachineLogin() const {
    std::lock_guard lock(mutex_);
    // Searches from the newest entry back and takes refused logins as well as accepted ones.
    for (auto at = logins_.rbegin(); at != logins_.rend(); ++at)
        if (at->role == Role::machine) return *at;
    return std::nullopt;
}

std::optional<boost::json::object> StandinRelay::lastMachineAuthFrame() const {
    auto login = lastMachineLogin();
    if (!login) return std::nullopt;
    return login->frame;
}

std::vector<std::string> StandinRelay::onlineMachines() const {
    std::lock_guard lock(mutex_);
    return online_;
}

std::size_t StandinRelay::connectedClients(std::string_view userId) const {
    // The count compares text exactly, so the id is lowered first. Two phones of one user count as
    // two.
    auto wanted = lowerCase(userId);
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(clientUsers_.begin(), clientUsers_.end(), wanted));
}

bool StandinRelay::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The version is noted before the condition runs, and the condition runs unlocked because
        // it usually locks mutex_ itself. If the version goes from 4 to 5 meanwhile, the wait
        // returns at once, so no change is missed. After the deadline the condition gets one last
        // try.
        auto seen = version_;
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
            lock.unlock();
            return condition();
        }
    }
}

bool StandinRelay::waitForAcceptedMachineLogins(std::size_t count, std::chrono::milliseconds timeout) const {
    // The count covers the relay object's whole life, so after a restart a test has to add the
    // logins from before.
    return waitFor([&] { return acceptedMachineLogins() >= count; }, timeout);
}

bool StandinRelay::waitForRefusedMachineLogins(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return refusedMachineLogins() >= count; }, timeout);
}

void StandinRelay::setAnswerPings(bool on) {
    {
        std::lock_guard lock(mutex_);
        answerPings_ = on;
    }
    // The flag is set before this is posted. A login that read the old value has finished by the
    // time setPaused() runs and is caught by it; a later login reads the new value.
    if (server_) net::post(server_->io, [server = server_, on] { server->setPaused(!on); });
}

void StandinRelay::setRefuseMachines(bool on) {
    std::lock_guard lock(mutex_);
    // Read only at login, so Macs that are already online stay connected.
    refuseMachines_ = on;
}

void StandinRelay::setCloseAfterAuth(bool on) {
    std::lock_guard lock(mutex_);
    closeAfterAuth_ = on;
}

// Runs `count` on the relay's io thread and gives back how many it reached.
template <class Count>
std::size_t StandinRelay::onServer(Count count) {
    if (!server_) return 0;
    std::promise<std::size_t> sent;
    // The lambda may refer to the local promise because get() blocks until the value is set. For
    // the same reason this must not be called on the io thread, which would wait for itself.
    auto result = sent.get_future();
    net::post(server_->io,
              [server = server_, count = std::move(count), &sent]() mutable { sent.set_value(count(*server)); });
    return result.get();
}

std::size_t StandinRelay::sendOversizeToMachines(std::size_t bytes) {
    return onServer([bytes](Server& server) { return server.sendToMachines(bytes); });
}

std::size_t StandinRelay::sendOversizeToPhones(std::size_t bytes) {
    return onServer([bytes](Server& server) { return server.sendToPhones(bytes); });
}

std::size_t StandinRelay::sendTextToPhones(std::string text) {
    return onServer([text = std::move(text)](Server& server) mutable { return server.sendToPhones(std::move(text)); });
}

std::size_t StandinRelay::sendTextToMachines(std::string text) {
    return onServer(
        [text = std::move(text)](Server& server) mutable { return server.sendToMachines(std::move(text)); });
}

void StandinRelay::setStandIn(StandIn standIn) {
    std::lock_guard lock(mutex_);
    // Takes effect from the next phone message, as a call in progress uses its own copy. An empty
    // function restores plain forwarding.
    standIn_ = std::move(standIn);
}

}  // namespace bexil::testing
