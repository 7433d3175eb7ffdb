// The backend's answers as the backend client decodes them: the body and
// status of an HTTP answer go through the client's own reads (a row read, a
// single-row read, sign-in with its session, the user of a token, a
// procedure, a function), and the JSON rows through each record's decoder;
// the dates through both date readers. The first byte picks the read and
// the status; the rest is the body.
#include <exception>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "FuzzInput.hpp"
#include "support/MemoryKeychain.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/account/BackendError.hpp"
#include "shared/account/BackendSession.hpp"
#include "shared/phone/services/UltraContextClient.hpp"
#include "shared/phone/services/UltraContextMessage.hpp"
#include "shared/protocol/AgentTask.hpp"
#include "shared/protocol/ChatMessage.hpp"
#include "shared/protocol/Machine.hpp"
#include "shared/protocol/Profile.hpp"
#include "shared/protocol/Workspace.hpp"
#include "shared/util/DateFormats.hpp"
#include "shared/util/Json.hpp"

using namespace bexil;
using bexil::fuzz::require;
namespace asio = boost::asio;

namespace {

// Every request gets the one answer of this input.
class AnsweringHttp final : public HttpClient {
public:
    HttpResponse answer;
    asio::awaitable<HttpResponse> send(HttpRequest) override { co_return answer; }
};

template <class T>
void decodeEach(const boost::json::value& value) {
    try {
        T::fromJson(value);
    } catch (const DecodingError&) {}
    if (value.is_array()) {
        for (const auto& row : value.get_array()) {
            try {
                T::fromJson(row);
            } catch (const DecodingError&) {}
        }
    }
}

void records(std::string_view body) {
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    if (ec) return;
    decodeEach<Machine>(value);
    decodeEach<Workspace>(value);
    decodeEach<AgentTask>(value);
    decodeEach<ChatMessage>(value);
    decodeEach<phone::UltraContextMessage>(value);
    decodeEach<BackendUser>(value);
    try {
        Profile::fromJson(value, Timestamp{});
        BackendSession::fromJson(value, Timestamp{});
    } catch (const DecodingError&) {}
}

void dates(std::string_view text) {
    if (auto at = parseInternetDateTime(text)) {
        auto again = parseInternetDateTime(formatInternetDateTime(*at));
        require(again.has_value());
    }
    parseBackendDate(text);
}

asio::awaitable<void> read(BackendClient& client, int which) {
    try {
        switch (which) {
        case 0: co_await client.selectRows<Machine>("machines", SelectQuery{}); break;
        case 1: co_await client.selectSingle<Workspace>("workspaces", SelectQuery{}); break;
        case 2: co_await client.signIn("someone@example.com", "secret"); break;
        case 3: co_await client.userForToken("token"); break;
        case 4: co_await client.rpc("heartbeat"); break;
        default: co_await client.invokeFunction("push", boost::json::object{}); break;
        }
    } catch (const BackendError&) {
    } catch (const DecodingError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bexil::fuzz::FuzzInput input(data, size);
    auto selector = input.selector();
    std::string_view body = input.rest();
    records(body);
    dates(body);
    try {
        phone::UltraContextClient::decodeList(std::string(body));
    } catch (const std::exception&) {}

    static constexpr int statuses[] = {200, 201, 204, 400, 401, 403, 404, 406, 422, 500};
    asio::io_context io;
    MemoryKeychain keychain;
    AnsweringHttp http;
    http.answer.status = statuses[(selector >> 3) % std::size(statuses)];
    http.answer.headers = {{"Content-Type", "application/json"}};
    http.answer.body = std::string(body);
    SystemClock clock;
    BackendClient client({boost::urls::url("https://backend.invalid"), "anon"}, keychain, http, clock,
                         io.get_executor());
    asio::co_spawn(io, read(client, selector % 6), asio::detached);
    io.run();
    return 0;
}
