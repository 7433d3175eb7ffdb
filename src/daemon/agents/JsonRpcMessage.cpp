/*
 * Translates between JSON text and the messages the sessions work with. classify reads one line
 * into a JsonRpcMessage without throwing on bad JSON, using the id parsers for the integer form of
 * the id, and JsonRpcWriter builds the outgoing lines. All of it is free of shared state, so calls
 * need no particular order.
 */
#include "daemon/agents/JsonRpcMessage.hpp"

#include <charconv>

#include "shared/util/Json.hpp"

namespace bexil::agents {

// The integer 42 and the string "42" both give 42, so an agent that echoes ids as strings still
// matches its request. A double such as 42.0, a boolean or null gives nothing.
std::optional<std::int64_t> parseJsonRpcId(const boost::json::value& id) {
    if (id.is_int64()) return id.get_int64();
    if (id.is_uint64()) {
        if (id.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(id.get_uint64());
    }
    if (!id.is_string()) return std::nullopt;
    return parseDecimalInteger(id.get_string());
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Checking each character first leaves from_chars nothing but digits, so blanks, a second sign
    // as in "+-5", and trailing text as in "60s" are all refused.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Digits beyond the uint64 range end here with an out-of-range error.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive: "-9223372036854775808" has the
        // magnitude 9223372036854775808, which is allowed here and refused without the minus sign.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // Negating in unsigned arithmetic avoids the signed overflow that negating the lowest
        // int64 value would be.
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

JsonRpcMessage JsonRpcMessage::classify(std::string_view line) {
    JsonRpcMessage message;
    boost::json::value parsed;
    try {
        parsed = json::parse(line);
    } catch (const std::exception&) {
        // kind is still notAnObject, its default, here and in the check after the parse.
        return message;
    }
    if (!parsed.is_object()) return message;
    auto& object = parsed.get_object();

    auto* id = object.if_contains("id");
    auto* method = object.if_contains("method");
    bool hasStringMethod = method && method->is_string();
    if (id) {
        // The raw id is kept beside the parsed one so that an id that cannot be read as an integer
        // can still be logged. The rules below ask only whether the member is there, so message.id
        // may be empty for any kind that carries an id.
        message.rawId = *id;
        message.id = parseJsonRpcId(*id);
    }
    if (hasStringMethod) message.method = std::string(method->get_string());
    if (auto* params = object.if_contains("params"); params && params->is_object())
        message.params = params->get_object();

    auto* error = object.if_contains("error");
    // The presence of "result" decides, not its value: {"id":1,"result":null} is a response.
    if (id && object.contains("result")) {
        message.kind = Kind::response;
        message.result = object.at("result");
    } else if (id && hasStringMethod) {
        message.kind = Kind::serverRequest;
    } else if (id && error && error->is_object()) {
        message.kind = Kind::errorResponse;
        // {"id":3,"error":{"code":-32601}} gives errorCode -32601 and the message "Unknown error".
        auto& e = error->get_object();
        if (auto* code = e.if_contains("code")) {
            if (code->is_int64())
                message.errorCode = code->get_int64();
            else if (code->is_uint64())
                message.errorCode = static_cast<std::int64_t>(code->get_uint64());
        }
        auto* text = e.if_contains("message");
        message.errorMessage = text && text->is_string() ? std::string(text->get_string()) : "Unknown error";
    } else if (hasStringMethod) {
        message.kind = Kind::notification;
    } else {
        message.kind = Kind::unrecognized;
    }
    return message;
}

std::string JsonRpcMessage::idText() const {
    // A string id is shown without its quotes; a missing id looks the same as one sent as null.
    if (rawId.is_string()) return std::string(rawId.get_string());
    return json::toText(rawId);
}

namespace {

// JSON escapes line breaks inside strings, so the one added here is the only one and marks the end
// of the message.
std::string line(const boost::json::object& object) { return json::toText(object) + "\n"; }

}  // namespace

std::string JsonRpcWriter::request(std::int64_t id, std::string_view method, const boost::json::object& params) const {
    boost::json::object message;
    if (jsonrpc2) message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    return line(message);
}

std::string JsonRpcWriter::notification(std::string_view method, const boost::json::object* params) const {
    boost::json::object message;
    if (jsonrpc2) message["jsonrpc"] = "2.0";
    message["method"] = method;
    // A null pointer leaves "params" out, while an empty object is still written as {}. request
    // writes the member in both cases.
    if (params) message["params"] = *params;
    return line(message);
}

std::string JsonRpcWriter::response(std::int64_t id, const boost::json::object& result) const {
    boost::json::object message;
    if (jsonrpc2) message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = result;
    return line(message);
}

// An object without members gives "[]".
std::string keyList(const boost::json::object& object) {
    std::string text = "[";
    bool first = true;
    for (auto& entry : object) {
        if (!first) text += ", ";
        first = false;
        text += std::string(entry.key());
    }
    return text + "]";
}

}  // namespace bexil::agents
