#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace bexil::agents {

// One line of a JSON-RPC conversation with an agent CLI, classified by the
// members it carries. The first rule that fits decides:
//   "id" and "result"                 -> response
//   "id" and a string "method"        -> serverRequest
//   "id" and an object "error"        -> errorResponse
//   a string "method"                 -> notification
//   any other object                  -> unrecognized
//   not a JSON object at all          -> notAnObject
struct JsonRpcMessage {
    enum class Kind { response, serverRequest, errorResponse, notification, unrecognized, notAnObject };

    Kind kind = Kind::notAnObject;
    // The "id" member as sent (null when absent) and its integer reading.
    boost::json::value rawId;
    std::optional<std::int64_t> id;
    std::string method;
    // The "params" object; empty when missing or not an object.
    boost::json::object params;
    boost::json::value result;
    // The error's integer "code" (0 when missing) and string "message"
    // ("Unknown error" when missing).
    std::int64_t errorCode = 0;
    std::string errorMessage;

    static JsonRpcMessage classify(std::string_view line);

    // The id as text for log lines, whatever its JSON type.
    std::string idText() const;
};

// Reads a JSON-RPC id: a JSON integer, or a string that is wholly a decimal
// integer with an optional sign. Anything else gives nothing.
std::optional<std::int64_t> parseJsonRpcId(const boost::json::value& id);
// Decimal digits with an optional sign, over the whole int64 range; nothing
// for any other text.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// Outgoing messages, each one compact JSON line ending in "\n". With
// `jsonrpc2` the "jsonrpc": "2.0" member is included.
struct JsonRpcWriter {
    bool jsonrpc2 = false;

    std::string request(std::int64_t id, std::string_view method, const boost::json::object& params) const;
    std::string notification(std::string_view method, const boost::json::object* params = nullptr) const;
    std::string response(std::int64_t id, const boost::json::object& result) const;
};

// The keys of an object, as "[a, b]", for log lines.
std::string keyList(const boost::json::object& object);

}  // namespace bexil::agents
