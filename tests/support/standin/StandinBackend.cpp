#include "support/standin/StandinBackend.hpp"

#include "platform/Clock.hpp"
#include "shared/util/Uuid.hpp"
#include "support/standin/StandinAuth.hpp"
#include "support/standin/StandinFunctions.hpp"
#include "support/standin/StandinRest.hpp"
#include "support/standin/StandinTables.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

namespace bexil::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using standin::Answer;
using standin::Caller;
using standin::Request;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a dropped connection is an ordinary branch in the coroutines below.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// 33,554,432 bytes. A larger body makes the read fail, and serve then ends the connection without
// an answer.
constexpr std::size_t kBodyLimit = 32 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 256 * 1024;
// Cut off inside a literal on purpose, so that a JSON parser must reject it.
constexpr std::string_view kMalformedBody = "{\"malformed\": tru";

Answer gatewayError(std::string_view message, std::string_view hint) {
    return Answer::json(401, boost::json::object{{"message", message}, {"hint", hint}});
}

}  // namespace

// Stays at one address for its whole life: the coroutines hold its this pointer, and functions is
// constructed with its sibling members. StandinBackend therefore keeps it behind a unique_ptr.
struct StandinBackend::Impl {
    explicit Impl(Options opts)
        : options(std::move(opts)),
          clock(options.clock ? *options.clock : systemClock),
          auth(clock, options.anonKey),
          tables(clock),
          functions(clock, tables, auth) {
        // Runs after all members are built and before any server thread exists, so it needs no
        // lock. A file that does not exist yet means an empty start; one that cannot be parsed
        // makes the constructor throw.
        if (options.stateFile && std::filesystem::exists(*options.stateFile)) load(*options.stateFile);
    }

    // Declaration order matters from here on, because members are initialized in this order: clock
    // needs options and systemClock, auth and tables need clock, and functions needs tables and
    // auth.
    Options options;
    SystemClock systemClock;
    Clock& clock;

    // Guards auth, tables, functions, recorded, faults and pages. It is mutable so that const
    // readers can lock it, and it is not recursive: route and save expect it to be held already
    // and must not lock it again.
    mutable std::mutex mutex;
    standin::StandinAuth auth;
    standin::StandinTables tables;
    standin::StandinFunctions functions;
    // Grows with each request until clearRequests is called.
    std::vector<RecordedRequest> recorded;
    // Kept in order of injection; where prefixes overlap, the earliest matching fault wins.
    std::vector<Fault> faults;
    std::map<std::string, Answer> pages;

    // Doubles as the running flag: it is null before start and after stop.
    std::unique_ptr<asio::io_context> io;
    std::thread thread;
    std::uint16_t port = 0;

    struct Plan {
        std::optional<Fault> fault;
    };

    // Records the request and picks the fault that applies to it.
    Plan admit(const Request& request) {
        std::lock_guard lock(mutex);
        recorded.push_back(RecordedRequest{request.method, request.target, request.path, request.query, request.headers,
                                           request.body});
        Plan plan;
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            // A prefix match on the decoded path without the query, so "/rest/v1/" covers every
            // table and an empty prefix covers every request.
            if (!request.path.starts_with(it->pathPrefix)) continue;
            // Copied before the count is touched, since the erase below would destroy the
            // original.
            plan.fault = *it;
            // With remaining 2, the first match leaves 1 and the second reaches 0 and erases the
            // fault, so exactly two requests are hit. A negative count is never decremented and
            // lasts until clearFaults.
            if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
            break;
        }
        return plan;
    }

    // Turns an admitted request into its answer. Errors become answers here, so nothing derived
    // from std::exception leaves the handlers and reaches the connection coroutine.
    Answer respond(const Request& request, const Plan& plan) {
        // A fault with a status replaces the handling altogether: route is not called, so the
        // stored state stays as it was.
        if (plan.fault && plan.fault->status != 0) {
            Answer answer;
            answer.status = plan.fault->status;
            answer.body = plan.fault->malformedBody
                              ? std::string(kMalformedBody)
                              : boost::json::serialize(boost::json::object{{"message", "injected fault"}});
            answer.headers.emplace_back("Content-Type", "application/json");
            return answer;
        }
        std::lock_guard lock(mutex);
        bool changed = false;
        Answer answer;
        try {
            answer = route(request, changed);
            // Saved under the same lock and before the answer is sent, so a client that sees
            // success can rely on the state file, if there is one, holding the change.
            if (changed) save();
        } catch (standin::HttpError& error) {
            answer = std::move(error.answer);
        } catch (std::exception& error) {
            // A fault of the stand-in itself must not take its io thread down.
            answer =
                Answer::json(500, boost::json::object{{"message", std::string("stand-in failure: ") + error.what()}});
        }
        // Reached with fault status 0: the request has been carried out and any change saved, and
        // only the body is spoilt. This lets a test see how a client copes when a write succeeded
        // but its answer is unreadable.
        if (plan.fault && plan.fault->malformedBody) answer.body = kMalformedBody;
        return answer;
    }

    // Needs the mutex held. The order of the checks counts: served pages come first and need no
    // key, then the key is checked, and only then is the path matched to a service.
    Answer route(const Request& request, bool& changed) {
        const std::string& path = request.path;
        if (auto page = pages.find(path); page != pages.end() && request.method == "GET") return page->second;
        // A browser follows the authorize redirect without any key.
        bool open = path == "/auth/v1/authorize" && request.method == "GET";
        if (!open) {
            std::string key = request.header("apikey");
            // The header wins; the query parameter is looked at only without one, and its last
            // occurrence counts if it is repeated.
            if (key.empty())
                for (auto& [k, v] : standin::parseQuery(request.query))
                    if (k == "apikey") key = v;
            if (key.empty())
                return gatewayError("No API key found in request",
                                    "No `apikey` request header or url param was found.");
            if (key != options.anonKey)
                return gatewayError("Invalid API key", "Double check your Supabase `anon` or `service_role` API key.");
        }
        // Cuts 8 characters and not 9, so the slash stays: "/auth/v1/token" becomes "/token". The
        // REST and function routes below drop theirs: "/rest/v1/items" becomes "items".
        if (path.starts_with("/auth/v1/")) return auth.handle(request, std::string_view(path).substr(8), changed);
        if (path.starts_with("/rest/v1/")) {
            std::string_view rest = std::string_view(path).substr(9);
            auto caller = restCaller(request);
            // The variant holds either the caller or a finished error answer, so a bad token ends
            // the request before a table or function sees it.
            if (auto* error = std::get_if<Answer>(&caller)) return *error;
            if (rest.starts_with("rpc/"))
                return functions.rpc(request, std::get<Caller>(caller), rest.substr(4), changed);
            return standin::handleTableRequest(tables, request, std::get<Caller>(caller), rest, changed);
        }
        if (path.starts_with("/functions/v1/")) {
            auto caller = functionCaller(request);
            if (auto* error = std::get_if<Answer>(&caller)) return *error;
            return functions.function(request, std::get<Caller>(caller), std::string_view(path).substr(14), changed);
        }
        return Answer::json(404, boost::json::object{{"message", "no Route matched with those values"}});
    }

    // Gives the token after the 7 characters of "Bearer ", or an empty string when the header is
    // absent, has another scheme or carries no token. Callers treat empty as missing credentials.
    static std::string bearer(const Request& request) {
        auto header = request.header("authorization");
        if (header.size() > 7 && (header.starts_with("Bearer ") || header.starts_with("bearer ")))
            return header.substr(7);
        return {};
    }

    // Decides in whose name a table or rpc request runs. The anon key used as a bearer token gives
    // a default Caller without a user; a valid access token gives one with user id and e-mail.
    // Expired and unknown tokens get different codes, so a client can tell when a refresh is
    // worthwhile.
    std::variant<Caller, Answer> restCaller(const Request& request) const {
        auto token = bearer(request);
        if (token.empty()) return standin::pgError(401, "PGRST302", "Anonymous access is disabled");
        if (token == options.anonKey) return Caller{};
        auto check = auth.checkAccessToken(token);
        if (check.state == standin::StandinAuth::TokenState::valid) return Caller{check.userId, check.email};
        if (check.state == standin::StandinAuth::TokenState::expired)
            return standin::pgError(401, "PGRST303", "JWT expired")
                .with("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"JWT expired\"");
        return standin::pgError(401, "PGRST301", "JWSError JWSInvalidSignature")
            .with("WWW-Authenticate",
                  "Bearer error=\"invalid_token\", error_description=\"JWSError JWSInvalidSignature\"");
    }

    // The same decision as restCaller but with the error bodies of the functions route, where
    // expired and unknown tokens get one common answer.
    std::variant<Caller, Answer> functionCaller(const Request& request) const {
        auto token = bearer(request);
        if (token.empty())
            return Answer::json(401, boost::json::object{{"code", 401}, {"message", "Missing authorization header"}});
        if (token == options.anonKey) return Caller{};
        auto check = auth.checkAccessToken(token);
        if (check.state != standin::StandinAuth::TokenState::valid)
            return Answer::json(401, boost::json::object{{"code", 401}, {"message", "Invalid JWT"}});
        return Caller{check.userId, check.email};
    }

    // --- state file ---------------------------------------------------------

    void save() const {
        if (!options.stateFile) return;
        boost::json::object state{{"version", 1}, {"auth", auth.toJson()}, {"tables", tables.toJson()}};
        auto path = *options.stateFile;
        auto temp = path;
        // Appends to the whole name, "state.json" giving "state.json.tmp", which keeps the
        // temporary file in the same directory, so the rename below does not have to cross file
        // systems.
        temp += ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("cannot write " + temp.string());
            // Password hashes live here: keep the file to its owner.
            std::filesystem::permissions(temp,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            // Written only after the permissions are narrowed, so the content never sits in a file
            // with wider access.
            out << boost::json::serialize(state);
            // Buffered data may fail to reach the file only at this point; without the flush, the
            // check below could pass on a full disk and the rename would put a truncated file in
            // place.
            out.flush();
            if (!out) throw std::runtime_error("cannot write " + temp.string());
        }
        // The rename replaces the old file in one step, so a crash never
        // leaves half a state behind.
        std::filesystem::rename(temp, path);
    }

    void load(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        boost::system::error_code ec;
        // Reports bad syntax through ec instead of throwing, so that it ends in the same message
        // as a document lacking one of its two parts.
        auto state = boost::json::parse(text.str(), ec);
        if (ec || !state.is_object() || !state.as_object().contains("auth") || !state.as_object().contains("tables"))
            throw std::runtime_error("not a stand-in state file: " + path.string());
        try {
            auth.load(state.at("auth").as_object());
            tables.load(state.at("tables").as_object());
        } catch (std::exception& e) {
            throw std::runtime_error("not a stand-in state file: " + path.string() + ": " + e.what());
        }
    }

    // --- HTTP ---------------------------------------------------------------

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Lives across the loop, as a read may already have fetched the start of the next request;
        // a buffer made anew for each request would lose those bytes.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser takes a single message, so each request needs a new one.
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            parser.header_limit(kHeaderLimit);
            auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
            if (headerError) co_return;
            // The header is read on its own for this case: such a client holds back the body until
            // it gets the interim 100 answer, and waiting for the whole message first would stall
            // both sides.
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> proceed{http::status::continue_, 11};
                auto [e, n] = co_await http::async_write(stream, proceed, kAsTuple);
                if (e) co_return;
            }
            auto [readError, bytes] = co_await http::async_read(stream, buffer, parser, kAsTuple);
            if (readError) co_return;
            auto& message = parser.get();

            Request request = toRequest(message);
            auto plan = admit(request);
            if (plan.fault && plan.fault->delay.count() > 0) {
                // Suspends only this connection. The mutex is not held meanwhile, so other
                // connections and the test's own calls go on.
                asio::steady_timer timer(co_await asio::this_coro::executor, plan.fault->delay);
                co_await timer.async_wait(kAsTuple);
            }
            // The request has been recorded but not handled, so the client sees a connection
            // closed without an answer and the state is unchanged.
            if (plan.fault && plan.fault->closeConnection) co_return;
            Answer answer = respond(request, plan);

            http::response<http::string_body> response{static_cast<http::status>(answer.status), message.version()};
            response.set(http::field::server, "bexil-standin");
            for (auto& [name, value] : answer.headers) response.set(name, value);
            bool head = message.method() == http::verb::head;
            // A HEAD answer must carry no body, or the client would take the bytes for the start
            // of the next response.
            response.body() = head ? std::string() : std::move(answer.body);
            response.keep_alive(message.keep_alive());
            // Sets the length header from the body, so it has to follow the last change to the
            // body.
            response.prepare_payload();
            auto [writeError, written] = co_await http::async_write(stream, response, kAsTuple);
            if (writeError || !response.keep_alive()) break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Splits the target: "/rest/v1/a%20b?x=1" gives path "/rest/v1/a b" and query "x=1". The query
    // stays encoded, because decoding it before it is split could turn an encoded "&" into a
    // separator. Without a question mark the whole target is the path.
    static Request toRequest(const http::request<http::string_body>& message) {
        Request request;
        request.method = std::string(message.method_string());
        std::string_view target = message.target();
        auto question = target.find('?');
        request.path = standin::percentDecode(target.substr(0, question), false);
        request.target = std::string(target);
        if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
        for (auto& field : message) {
            std::string name(field.name_string());
            // Lowercase names make lookups such as "apikey" independent of the client's spelling.
            // The lambda takes unsigned char because tolower is undefined for negative values.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            auto [it, inserted] = request.headers.emplace(name, std::string(field.value()));
            // A repeated header is joined in order of arrival, so "a" and then "b" become "a, b".
            if (!inserted) it->second += ", " + std::string(field.value());
        }
        request.body = message.body();
        return request;
    }

    asio::awaitable<void> acceptLoop(tcp::acceptor acceptor) {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(kAsTuple);
            if (error == asio::error::operation_aborted) co_return;
            if (error) continue;
            // Each connection gets a coroutine of its own, so a slow or delayed one does not hold
            // up the next accept.
            asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
};

StandinBackend::StandinBackend() : StandinBackend(Options{}) {}

StandinBackend::StandinBackend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Needed before the members go: destroying a std::thread that is still joinable terminates the
// process.
StandinBackend::~StandinBackend() { stop(); }

// With port 0 the system picks a free port, which port() and baseUrl() then report. Throws if the
// server is running already or the port cannot be bound.
void StandinBackend::start(std::uint16_t port) {
    if (impl_->io) throw std::logic_error("the stand-in backend is running already");
    impl_->io = std::make_unique<asio::io_context>(1);
    tcp::acceptor acceptor(*impl_->io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    // Has to be set before bind to have an effect; it allows a restart on a port whose old
    // connections are still winding down.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Read back from the socket, as the argument may have been 0, and stored before baseUrl() is
    // called below, which builds the URL from it.
    impl_->port = acceptor.local_endpoint().port();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->auth.setSiteUrl(baseUrl());
    }
    // Queued before the thread starts, because run() returns at once when the context has no work.
    asio::co_spawn(*impl_->io, impl_->acceptLoop(std::move(acceptor)), asio::detached);
    impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

// May be called repeatedly. The order is fixed: run() must have returned on the joined thread
// before the context is destroyed. The reset then destroys the suspended coroutines and with them
// their sockets, while the Impl they point to still exists.
void StandinBackend::stop() {
    if (!impl_->io) return;
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->io.reset();
}

// 0 until the first start; after stop it still gives the last port.
std::uint16_t StandinBackend::port() const { return impl_->port; }

std::string StandinBackend::baseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

const std::string& StandinBackend::anonKey() const { return impl_->options.anonKey; }

// Returns a copy, so the caller can go through it while the server records further requests.
std::vector<StandinBackend::RecordedRequest> StandinBackend::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

void StandinBackend::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

void StandinBackend::setRequireEmailConfirmation(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->auth.setRequireEmailConfirmation(on);
}

void StandinBackend::setAccessTokenLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(impl_->mutex);
    impl_->auth.setAccessTokenLifetime(lifetime);
}

void StandinBackend::setRefreshTokenReuseInterval(std::chrono::seconds interval) {
    std::lock_guard lock(impl_->mutex);
    impl_->auth.setRefreshTokenReuseInterval(interval);
}

void StandinBackend::injectFault(Fault fault) {
    std::lock_guard lock(impl_->mutex);
    // A count of 0 is dropped here because admit ends a fault only when a positive count reaches
    // 0; stored, it would never run out.
    if (fault.remaining != 0) impl_->faults.push_back(std::move(fault));
}

void StandinBackend::servePage(std::string path, int status, std::string body, std::string contentType) {
    std::lock_guard lock(impl_->mutex);
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers.emplace_back("Content-Type", std::move(contentType));
    // Replaces an earlier page for the same path. The path is compared whole with the decoded
    // request path, and only for GET.
    impl_->pages[std::move(path)] = std::move(answer);
}

void StandinBackend::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

std::string StandinBackend::createUser(std::string_view email, std::string_view password) {
    std::lock_guard lock(impl_->mutex);
    auto id = impl_->auth.createUser(email, password);
    impl_->save();
    return id;
}

StandinBackend::IssuedSession StandinBackend::signIn(std::string_view email, std::string_view password) {
    std::lock_guard lock(impl_->mutex);
    auto tokens = impl_->auth.signIn(email, password);
    impl_->save();
    return IssuedSession{tokens.accessToken, tokens.refreshToken, tokens.userId};
}

bool StandinBackend::confirmEmail(std::string_view email) {
    std::lock_guard lock(impl_->mutex);
    bool known = impl_->auth.confirmEmail(email);
    if (known) impl_->save();
    return known;
}

std::optional<std::string> StandinBackend::followConfirmationLink(std::string_view email) {
    std::lock_guard lock(impl_->mutex);
    auto link = impl_->auth.followConfirmationLink(email);
    if (link) impl_->save();
    return link;
}

std::optional<std::string> StandinBackend::userIdForToken(std::string_view accessToken) const {
    std::lock_guard lock(impl_->mutex);
    auto check = impl_->auth.checkAccessToken(accessToken);
    if (check.state != standin::StandinAuth::TokenState::valid) return std::nullopt;
    return check.userId;
}

boost::json::array StandinBackend::rows(std::string_view table) const {
    std::lock_guard lock(impl_->mutex);
    boost::json::array list;
    for (auto& row : impl_->tables.rowsOf(table)) list.push_back(row);
    return list;
}

void StandinBackend::insertRow(std::string_view table, boost::json::object row) {
    std::lock_guard lock(impl_->mutex);
    auto* schema = standin::StandinTables::schema(table);
    if (!schema) throw std::invalid_argument("no table " + std::string(table));
    try {
        // Runs as the service role instead of a signed-in user, since seeding has no request and
        // no token behind it.
        impl_->tables.insert(*schema, Caller::serviceRole(), {row}, standin::Conflict::fail, {});
    } catch (standin::HttpError& error) {
        // Translates the HTTP error into a standard exception that carries the refusal's body, so
        // a failed seed shows its reason in the test.
        throw std::invalid_argument("row refused: " + error.answer.body);
    }
    impl_->save();
}

std::optional<std::string> StandinBackend::publishedMachineKey(std::string_view machineId) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->functions.publishedKey(machineId);
}

std::optional<std::vector<std::uint8_t>> StandinBackend::publishedMachineKeyDer(std::string_view machineId) const {
    // Takes the lock inside that call; locking here as well would deadlock on the non-recursive
    // mutex.
    auto text = publishedMachineKey(machineId);
    if (!text) return std::nullopt;
    std::vector<std::uint8_t> der;
    // Skips a two-character prefix and reads two hex digits per byte: "\x3059" gives 0x30 and
    // 0x59. A lone digit at the end is left out, and text shorter than four characters gives an
    // empty vector.
    for (std::size_t i = 2; i + 1 < text->size(); i += 2)
        der.push_back(std::uint8_t(std::stoi(text->substr(i, 2), nullptr, 16)));
    return der;
}

}  // namespace bexil::testing
