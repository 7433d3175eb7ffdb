/*
 * Finds, starts and talks to a gateway on the loopback address. Each health check or chat opens
 * its own GatewayExchange, which makes one request on one connection under an idle time-out. A
 * chat passes body pieces to the event reader, decodes each data line, and hands the text to the
 * callback with a receipt; the receipt window decides when the next piece is read.
 * isGatewayRunning_ holds the result of the latest health check, and streamChat does not consult
 * it, so callers make sure the gateway is up first.
 */
#include "daemon/agents/OpenClawService.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "daemon/agents/AgentSessionContext.hpp"
#include "daemon/agents/ServerSentEventReader.hpp"
#include "daemon/core/ReceiptWindow.hpp"
#include "platform/ExecutableFile.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

const char* describe(OpenClawService::OpenClawError::Kind kind) {
    using Kind = OpenClawService::OpenClawError::Kind;
    switch (kind) {
    case Kind::gatewayStartFailed: return "Failed to start OpenClaw gateway";
    case Kind::requestFailed: return "OpenClaw request failed";
    case Kind::notInstalled: return "OpenClaw is not installed";
    }
    return "OpenClaw request failed";
}

// A small HTTP/1.1 exchange with the gateway on 127.0.0.1. The gateway is
// started bound to that address, and nothing here ever leaves the machine.
// A request that receives nothing for the time-out is closed.
class GatewayExchange {
public:
    // Errors land in lastError_ instead of being thrown by the operation, so that check can first
    // see whether the time-out caused them. Each await must be followed by check before the next
    // one overwrites the value.
    auto use() { return asio::redirect_error(asio::use_awaitable, lastError_); }

    GatewayExchange(asio::any_io_executor executor, Clock& clock, std::uint16_t port)
        : executor_(executor), clock_(clock), port_(port), socket_(executor), watch_(std::make_shared<Watch>()) {
        watch_->socket = &socket_;
    }
    // A timer callback may already be queued when the timer is cancelled. It shares the Watch,
    // sees done and leaves the destroyed socket alone.
    ~GatewayExchange() {
        watch_->done = true;
        if (timer_) timer_->cancel();
    }

    // Connects, sends, and reads the status line and headers; the status.
    asio::awaitable<unsigned> begin(http::verb verb, std::string_view target, std::string body) {
        // Connecting, sending and waiting for the headers each get the full time-out, because the
        // timer is armed anew before every step.
        arm();
        co_await socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), use());
        check(lastError_);
        http::request<http::string_body> request{verb, target, 11};
        request.set(http::field::host, "localhost:" + std::to_string(port_));
        if (verb == http::verb::post) request.set(http::field::content_type, "application/json");
        request.body() = std::move(body);
        // Sets the content length from the body, so it has to come after the body is in place.
        request.prepare_payload();
        arm();
        co_await http::async_write(socket_, request, use());
        check(lastError_);
        // A streamed answer has no known size, and the parser's default limit would break off a
        // long one.
        parser_.body_limit(boost::none);
        arm();
        co_await http::async_read_header(socket_, buffer_, parser_, use());
        check(lastError_);
        co_return parser_.get().result_int();
    }

    // The next piece of the body; empty once it has all arrived.
    asio::awaitable<std::string> nextBodyPiece() {
        std::string piece;
        // A read can end without any body bytes, so the loop goes on until there are some or the
        // message is complete. That is what lets callers take an empty piece as the end.
        while (piece.empty() && !parser_.is_done()) {
            char chunk[8192];
            // The parser writes straight into this array, and both fields change as it does, so
            // they are set again before every read.
            parser_.get().body().data = chunk;
            parser_.get().body().size = sizeof chunk;
            arm();
            boost::system::error_code ec;
            co_await http::async_read(socket_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
            // need_buffer says that the array is full, not that the read failed; the rest of the
            // body comes with the next call.
            if (ec == http::error::need_buffer) ec = {};
            check(ec);
            // Between reads the gateway is not waited for: the time-out
            // counts its silence, not a consumer's pause.
            disarm();
            // size now holds the room left over: 8000 of 8192 left means 192 bytes arrived.
            piece.append(chunk, sizeof chunk - parser_.get().body().size);
        }
        co_return piece;
    }

private:
    // Shared by the exchange and its timer callbacks, so a late callback still has something valid
    // to look at.
    struct Watch {
        bool done = false;
        bool fired = false;
        tcp::socket* socket = nullptr;
    };

    void check(boost::system::error_code ec) {
        // The time-out works by closing the socket, which the pending operation reports as an
        // abort. Testing fired first gives the caller timed_out instead.
        if (watch_->fired) throw boost::system::system_error(asio::error::timed_out);
        if (ec) throw boost::system::system_error(ec);
    }

    void disarm() {
        if (timer_) timer_->cancel();
        timer_.reset();
    }

    // Restarts the idle time-out.
    void arm() {
        if (timer_) timer_->cancel();
        auto watch = watch_;
        // The callback captures the Watch and not this, since it may run after the exchange is
        // gone.
        timer_ = clock_.schedule(executor_, OpenClawService::kRequestTimeout, [watch] {
            if (watch->done) return;
            watch->fired = true;
            boost::system::error_code ignored;
            watch->socket->cancel(ignored);
            watch->socket->close(ignored);
        });
    }

    asio::any_io_executor executor_;
    Clock& clock_;
    std::uint16_t port_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    http::response_parser<http::buffer_body> parser_;
    std::shared_ptr<Watch> watch_;
    std::unique_ptr<ScheduledTimer> timer_;
    boost::system::error_code lastError_;
};

}  // namespace

OpenClawService::OpenClawError::OpenClawError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

// The messages keep their order. A user message "hi" becomes {"role":"user","content":"hi"} in the
// "messages" array.
boost::json::object OpenClawService::ChatRequest::toJson() const {
    boost::json::array list;
    for (auto& m : messages) list.emplace_back(boost::json::object{{"role", m.role}, {"content", m.content}});
    return {{"model", model}, {"messages", std::move(list)}, {"stream", stream}};
}

// {"choices":[{"delta":{"content":"Hi"}}]} gives one choice whose delta holds "Hi". {} decodes
// too, with choices absent, while {"choices":5} and broken JSON give nothing.
std::optional<OpenClawService::ChatResponse> OpenClawService::ChatResponse::decode(std::string_view text) {
    boost::json::value parsed;
    try {
        parsed = json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed.is_object()) return std::nullopt;
    auto& object = parsed.get_object();
    // A member of the wrong type makes the whole chunk undecodable; a
    // missing one is simply absent.
    auto content = [](const boost::json::value* v, std::optional<Choice::MessageContent>& out) {
        // The result says whether the member is acceptable, not whether it was found: missing or
        // null leaves out unset and still counts as success.
        if (!v || v->is_null()) return true;
        if (!v->is_object()) return false;
        Choice::MessageContent mc;
        if (auto* c = v->get_object().if_contains("content"); c && !c->is_null()) {
            if (!c->is_string()) return false;
            mc.content = std::string(c->get_string());
        }
        out = std::move(mc);
        return true;
    };
    ChatResponse response;
    if (auto* choices = object.if_contains("choices"); choices && !choices->is_null()) {
        if (!choices->is_array()) return std::nullopt;
        std::vector<Choice> list;
        for (auto& element : choices->get_array()) {
            if (!element.is_object()) return std::nullopt;
            Choice choice;
            if (!content(element.get_object().if_contains("message"), choice.message)) return std::nullopt;
            if (!content(element.get_object().if_contains("delta"), choice.delta)) return std::nullopt;
            list.push_back(std::move(choice));
        }
        response.choices = std::move(list);
    }
    return response;
}

OpenClawService::OpenClawService(asio::any_io_executor executor, Dependencies dependencies)
    : executor_(std::move(executor)),
      launcher_(dependencies.launcher),
      clock_(dependencies.clock),
      host_(std::move(dependencies.host)),
      gatewayPort_(dependencies.gatewayPort),
      candidates_(std::move(dependencies.candidates)) {
    // Uses host_, because the host in dependencies has been moved from by now.
    if (candidates_.empty()) candidates_ = defaultCandidates(host_.homeDirectory);
}

// The order is the precedence: binaryPath takes the first path that exists.
std::vector<std::string> OpenClawService::defaultCandidates(const std::string& homeDirectory) {
    return {"/usr/local/bin/openclaw", "/opt/homebrew/bin/openclaw", homeDirectory + "/.openclaw/bin/openclaw",
            homeDirectory + "/.local/bin/openclaw"};
}

bool OpenClawService::isInstalled() const {
    for (auto& path : candidates_)
        if (isExecutableFile(path)) return true;
    return false;
}

std::string OpenClawService::binaryPath() const {
    for (auto& path : candidates_)
        if (pathExists(path)) return path;
    // With none of the candidates present, the bare name goes to the launcher.
    return "openclaw";
}

// Never reports a failure by throwing: a refused connection, a time-out and a status other than
// 200 all give false and are stored as such.
asio::awaitable<bool> OpenClawService::checkHealth() {
    try {
        GatewayExchange exchange(executor_, *clock_, gatewayPort_);
        auto status = co_await exchange.begin(http::verb::get, "/health", {});
        isGatewayRunning_ = status == 200;
    } catch (const std::exception&) {
        isGatewayRunning_ = false;
    }
    co_return isGatewayRunning_;
}

asio::awaitable<void> OpenClawService::startGateway() {
    ProcessCommand spec;
    spec.executable = binaryPath();
    spec.arguments = {"gateway", "start", "--host", "127.0.0.1"};
    spec.environment = host_.variables;
    // Nothing here reads the gateway's output, and a pipe left unread would fill up and stall it.
    spec.stdinMode = StdioMode::null;
    spec.stdoutMode = StdioMode::null;
    spec.stderrMode = StdioMode::null;
    // The handle is stored before the wait, so the service holds it whether or not the health
    // check succeeds.
    gateways_.push_back(launcher_->launch(spec, executor_, {}));
    // The gateway needs time to open its port. It is asked once after this wait, and there is no
    // second try before the error is thrown.
    co_await sleepFor(*clock_, kStartWait);
    isGatewayRunning_ = co_await checkHealth();
    if (!isGatewayRunning_) throw OpenClawError(OpenClawError::Kind::gatewayStartFailed);
}

// The arguments are taken by value because the coroutine goes on after the caller's expression has
// ended. It finishes at the end marker or at the end of the body; connection errors and time-outs
// reach the caller as boost system errors, not as OpenClawError.
asio::awaitable<void> OpenClawService::streamChat(std::string message, std::string model,
                                                  std::function<void(const std::string&, SendReceipt)> onChunk) {
    ChatRequest request;
    request.model = std::move(model);
    request.messages.push_back({"user", std::move(message)});

    GatewayExchange exchange(executor_, *clock_, gatewayPort_);
    auto status = co_await exchange.begin(http::verb::post, "/v1/chat/completions", json::toText(request.toJson()));
    // The body of a refused request is not read; the exchange closes the connection on the way
    // out.
    if (status != 200) throw OpenClawError(OpenClawError::Kind::requestFailed);

    ServerSentEventReader reader;
    auto window = std::make_shared<ReceiptWindow>(co_await asio::this_coro::executor);
    // True once the end marker has come.
    auto handle = [&](const std::string& line) {
        auto payload = ServerSentEventReader::dataPayload(line);
        // Lines that carry no data are skipped without ending the stream.
        if (!payload) return false;
        if (ServerSentEventReader::isDone(*payload)) return true;
        auto chunk = ChatResponse::decode(*payload);
        // A chunk that cannot be decoded, or has no choices, is passed over, so one odd event does
        // not break the answer.
        if (!chunk || !chunk->choices || chunk->choices->empty()) return false;
        auto& delta = chunk->choices->front().delta;
        // Only the delta of the first choice is used. For the content "Hi" the callback gets the
        // text and a receipt for 2 bytes; a delta without content calls nothing.
        if (delta && delta->content && onChunk) onChunk(*delta->content, window->take(delta->content->size()));
        return false;
    };
    for (;;) {
        // Waiting for room before each read lets a slow consumer hold back the gateway instead of
        // piling up text in memory.
        co_await window->room();
        auto piece = co_await exchange.nextBodyPiece();
        if (piece.empty()) break;
        // One piece may hold several lines or part of one; the reader keeps an unfinished line for
        // the next piece. Whatever follows the end marker is dropped.
        for (auto& line : reader.append(piece))
            if (handle(line)) co_return;
    }
    // The body may end without a line break, and the last line still counts. The result does not
    // matter, since the stream is over either way.
    if (auto last = reader.finish()) handle(*last);
}

}  // namespace bexil::agents
