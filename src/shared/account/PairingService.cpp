/*
 * Creates pairings and claims them, publishing state as it goes. Creation asks the backend for a
 * row, stores its token, code and expiry, and returns a link that parsePairingURL can split again.
 * The two claim methods differ just in the JSON body they hand to postClaim, which sends it and
 * turns the answer into a Machine or an exception. State changes run inside coroutines that runOn
 * places on the main executor, and they capture this, so the service must outlive them.
 */
#include "shared/account/PairingService.hpp"

#include <boost/url/parse.hpp>

#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// Expiry stays text here because createPairing first has to see whether it names a time zone.
struct PairingResponse {
    std::string pairingToken;
    std::string connectionCode;
    std::string expiresAt;

    static PairingResponse fromJson(const boost::json::value& value) {
        const auto& obj = json::requireObject(value, "PairingResponse");
        return {json::requireString(obj, "pairing_token"), json::requireString(obj, "connection_code"),
                json::requireString(obj, "expires_at")};
    }
};

struct ClaimResponse {
    bool success = false;
    std::optional<Machine> machine;
    std::optional<std::string> error;
};

// The answer of a status-200 claim; a machine date that does not parse
// fails with "Cannot decode date: <text>".
ClaimResponse decodeClaim(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "ClaimResponse");
    ClaimResponse claim;
    claim.success = json::requireBool(obj, "success");
    if (auto* machine = json::optionalKey(obj, "machine")) {
        try {
            claim.machine = Machine::fromJson(*machine);
        } catch (const DecodingError& e) {
            constexpr std::string_view prefix = "Invalid date format: ";
            std::string_view text = e.what();
            // Swaps the prefix and keeps the offending text: "Invalid date format: 2024-13-01"
            // becomes "Cannot decode date: 2024-13-01". Other decoding errors are rethrown
            // unchanged.
            if (text.substr(0, prefix.size()) == prefix)
                throw DecodingError("Cannot decode date: " + std::string(text.substr(prefix.size())));
            throw;
        }
    }
    claim.error = json::optionalString(obj, "error");
    return claim;
}

// The "error" of a refused claim's body, read without any date rule: a body
// that carries a machine row (whose dates are text) does not decode.
std::optional<std::string> refusalMessage(const std::string& body) {
    // With an error code the parser reports malformed JSON instead of throwing, so an HTML error
    // page simply gives no message.
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    if (ec || !value.is_object()) return std::nullopt;
    auto& obj = value.get_object();
    auto success = obj.find("success");
    // The flag must be a boolean, but its value is not looked at: a refused
    // {"success":true,"error":"x"} still yields "x".
    if (success == obj.end() || !success->value().is_bool()) return std::nullopt;
    if (json::optionalKey(obj, "machine")) return std::nullopt;
    auto error = obj.find("error");
    if (error == obj.end() || !error->value().is_string()) return std::nullopt;
    return std::string(error->value().get_string());
}

// Accepts a trailing Z or an offset such as "+02:00", whose sign is sixth and colon third from the
// end. "2024-05-01" has a dash sixth from the end but another dash third, so it is not mistaken
// for one. Short offsets such as "+00" do not count.
bool hasZoneDesignator(std::string_view text) {
    if (text.empty()) return false;
    if (text.back() == 'Z' || text.back() == 'z') return true;
    return text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
           text[text.size() - 3] == ':';
}

// Touches ASCII letters alone, independent of locale, so the bytes of multi-byte UTF-8 characters
// survive.
std::string asciiUpper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string withoutDashes(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '-') out.push_back(c);
    return out;
}

// Characters as a reader counts them: UTF-8 sequences, not bytes.
std::size_t characterCount(std::string_view text) {
    std::size_t n = 0;
    // Skips continuation bytes (10xxxxxx): "é" is C3 A9 and counts as one.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

PairingService::PairingService(asio::any_io_executor mainExecutor, BackendClient& backend, HttpClient& http,
                               Clock& clock)
    : executor_(std::move(mainExecutor)), backend_(backend), http_(http), clock_(clock) {}

asio::awaitable<std::string> PairingService::createPairing(Uuid machineId) {
    auto op1 = runOn(executor_, [this, machineId]() -> asio::awaitable<std::string> {
        boost::json::object params;
        params["p_machine_id"] = uuidUpper(machineId);
        auto answer = co_await backend_.rpc("create_machine_pairing", std::move(params));
        auto pairing = BackendClient::decodeRow<PairingResponse>(answer);

        std::optional<Timestamp> expiry;
        // A time without a zone is ambiguous, so it is not parsed. That case, like a parse without
        // a result, falls back to the local clock: an answer read at 12:00:00 expires at 12:05:00.
        if (hasZoneDesignator(pairing.expiresAt)) expiry = parseBackendDate(pairing.expiresAt);
        if (!expiry) expiry = clock_.wallNow() + kFallbackLifetime;

        // Published after the row has decoded, so a failed call leaves the previous pairing's
        // token, code and expiry in place.
        publish(objectWillChange_, currentToken_, pairing.pairingToken);
        publish(objectWillChange_, currentConnectionCode_, pairing.connectionCode);
        publish(objectWillChange_, expiresAt_, *expiry);
        co_return pairingLink(machineId, pairing.pairingToken);
    });
    co_return co_await std::move(op1);
}

asio::awaitable<std::string> PairingService::generatePairingLink(Uuid machineId) {
    co_return co_await createPairing(machineId);
}

// Both strings are taken by value so that they live in the coroutine frame across suspension.
asio::awaitable<Machine> PairingService::claimPairing(std::string machineId, std::string pairingToken) {
    json::StringMap body;
    body["machine_id"] = std::move(machineId);
    body["pairing_token"] = std::move(pairingToken);
    co_return co_await postClaim(std::move(body));
}

asio::awaitable<Machine> PairingService::claimWithCode(std::string code) {
    json::StringMap body;
    // Undoes the display form: "abcd-efgh-jkmn" is sent as "ABCDEFGHJKMN". Characters other than
    // dashes stay, spaces included.
    body["connection_code"] = asciiUpper(withoutDashes(code));
    co_return co_await postClaim(std::move(body));
}

// Runs one claim from request to result. Each way out below sets isPairing_ back to false first,
// and a new branch must do the same or observers keep seeing a claim in progress.
asio::awaitable<Machine> PairingService::postClaim(json::StringMap body) {
    auto op2 = runOn(executor_, [this, body = std::move(body)]() -> asio::awaitable<Machine> {
        publish(objectWillChange_, isPairing_, true);
        // Drops the message of an earlier attempt. Session, transport and decoding errors leave it
        // empty and reach the caller as exceptions; refusals alone fill it.
        publish(objectWillChange_, pairingError_, std::nullopt);
        HttpResponse response;
        try {
            // Inside the try block, so a missing session resets the flag just as a failed send
            // does.
            auto session = co_await backend_.session();
            HttpRequest request;
            request.method = "POST";
            request.url = backend_.projectEndpoint({"functions", "v1", "claim-machine"});
            request.timeout = kClaimTimeout;
            request.headers.push_back({"Authorization", "Bearer " + session.accessToken});
            request.headers.push_back({"apikey", backend_.anonKey()});
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = json::toText(json::toObject(body));
            response = co_await http_.send(std::move(request));
        } catch (...) {
            publish(objectWillChange_, isPairing_, false);
            throw;
        }

        if (response.status == 200) {
            ClaimResponse claim;
            try {
                claim = decodeClaim(json::parse(response.body));
            } catch (...) {
                publish(objectWillChange_, isPairing_, false);
                throw;
            }
            // Both are needed: {"success":true} without a machine counts as a failure and gets the
            // default message.
            if (claim.success && claim.machine) {
                publish(objectWillChange_, isPairing_, false);
                co_return *claim.machine;
            }
            auto message = claim.error.value_or("Failed to claim machine");
            publish(objectWillChange_, pairingError_, message);
            publish(objectWillChange_, isPairing_, false);
            throw PairingError::claimFailed(message);
        }
        // Any status but 200 lands here, other 2xx codes included.
        auto message = refusalMessage(response.body).value_or("Failed to claim machine");
        publish(objectWillChange_, pairingError_, message);
        publish(objectWillChange_, isPairing_, false);
        throw PairingError::claimFailed(message);
    });
    co_return co_await std::move(op2);
}

std::string PairingService::pairingLink(const Uuid& machineId, std::string_view token) {
    return "bexil://pair?m=" + uuidUpper(machineId) + "&t=" + std::string(token);
}

std::optional<PairingLinkParts> PairingService::parsePairingURL(std::string_view text) {
    // The parsed URL is a view into text, so text must stay alive until the parts are copied into
    // strings.
    auto url = boost::urls::parse_uri_reference(text);
    if (!url || !url->has_scheme() || url->scheme() != "bexil") return std::nullopt;
    if (!url->has_authority() || url->host() != "pair") return std::nullopt;
    if (!url->has_query()) return std::nullopt;
    std::optional<std::string> machine, token;
    // Percent-decoding only: a "+" in a token is a plus, not a space.
    boost::urls::encoding_opts literalPlus(false, false, false);
    for (auto param : url->params(literalPlus)) {
        // The first occurrence wins: "m=A&m=B&t=x" gives A. A first "m" without "=" rejects the
        // link, while "m=" passes as an empty string.
        if (param.key == "m" && !machine) {
            if (!param.has_value) return std::nullopt;
            machine = param.value;
        } else if (param.key == "t" && !token) {
            if (!param.has_value) return std::nullopt;
            token = param.value;
        }
    }
    if (!machine || !token) return std::nullopt;
    return PairingLinkParts{*machine, *token};
}

std::string PairingService::formatConnectionCode(std::string_view code) {
    auto cleaned = withoutDashes(asciiUpper(std::string(code)));
    // Equal character and byte counts rule out continuation bytes, so cutting at bytes 4 and 8
    // cannot split a character. "abcdefghjkmn" becomes "ABCD-EFGH-JKMN"; a code of another length
    // is returned exactly as given.
    if (characterCount(cleaned) != 12 || cleaned.size() != 12) return std::string(code);
    return cleaned.substr(0, 4) + "-" + cleaned.substr(4, 4) + "-" + cleaned.substr(8, 4);
}

}  // namespace bexil
