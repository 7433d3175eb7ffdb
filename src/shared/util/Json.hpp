#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// A record or packet that does not decode. The message names what was wrong
// and where: "key not found: id", "type mismatch: payload", ...
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json {

// Field readers for decoding records. `require*` fails on a missing or null
// key; `optional*` gives nothing for a missing or null key. Both fail on a
// value of the wrong type.
const boost::json::object& requireObject(const boost::json::value& value, std::string_view what = "object");
const boost::json::value& requireKey(const boost::json::object& obj, std::string_view key);
const boost::json::value* optionalKey(const boost::json::object& obj, std::string_view key) noexcept;

std::string requireString(const boost::json::object& obj, std::string_view key);
std::optional<std::string> optionalString(const boost::json::object& obj, std::string_view key);
bool requireBool(const boost::json::object& obj, std::string_view key);
std::optional<bool> optionalBool(const boost::json::object& obj, std::string_view key);
std::int64_t requireInt(const boost::json::object& obj, std::string_view key);
std::optional<std::int64_t> optionalInt(const boost::json::object& obj, std::string_view key);
Uuid requireUuid(const boost::json::object& obj, std::string_view key);
std::optional<Uuid> optionalUuid(const boost::json::object& obj, std::string_view key);

using StringMap = std::map<std::string, std::string, std::less<>>;

// An array whose elements are all strings; an object whose values are all
// strings. Any other element or value is a type mismatch.
std::vector<std::string> requireStringArray(const boost::json::object& obj, std::string_view key);
std::optional<StringMap> optionalStringMap(const boost::json::object& obj, std::string_view key);
// Nothing unless `value` is an object whose values are all strings; never throws.
std::optional<StringMap> stringMapOf(const boost::json::value& value) noexcept;
boost::json::object toObject(const StringMap& map);

// Backend-row dates; a text in another form fails with
// "Invalid date format: <text>".
Timestamp requireBackendDate(const boost::json::object& obj, std::string_view key);
std::optional<Timestamp> optionalBackendDate(const boost::json::object& obj, std::string_view key);

// Enumerations with text raw values: `fromRaw` maps the text to the case or
// gives nothing; an unknown text fails with "data corrupted: <key>".
template <class Lookup>
auto requireEnum(const boost::json::object& obj, std::string_view key, Lookup&& fromRaw) {
    auto text = requireString(obj, key);
    auto value = fromRaw(std::string_view(text));
    if (!value) throw DecodingError("data corrupted: " + std::string(key));
    return *value;
}

template <class Lookup>
auto optionalEnum(const boost::json::object& obj, std::string_view key, Lookup&& fromRaw)
    -> decltype(fromRaw(std::string_view())) {
    auto text = optionalString(obj, key);
    if (!text) return std::nullopt;
    auto value = fromRaw(std::string_view(*text));
    if (!value) throw DecodingError("data corrupted: " + std::string(key));
    return value;
}

// Writes `value` under `key` only when present: absent optionals are left
// out, never written as null.
template <class T>
void putOptional(boost::json::object& obj, std::string_view key, const std::optional<T>& value) {
    if (value) obj[key] = boost::json::value_from(*value);
}

// Lenient readers for what other programs send: a member that is missing or
// of another JSON type reads as absent, never as an error.
inline std::optional<std::string_view> stringMember(const boost::json::object& obj, std::string_view key) noexcept {
    auto* v = obj.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
}

inline std::optional<std::int64_t> intMember(const boost::json::object& obj, std::string_view key) noexcept {
    auto* v = obj.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

inline std::optional<bool> boolMember(const boost::json::object& obj, std::string_view key) noexcept {
    auto* v = obj.if_contains(key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

inline const boost::json::object* objectMember(const boost::json::object& obj, std::string_view key) noexcept {
    auto* v = obj.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

inline const boost::json::array* arrayMember(const boost::json::object& obj, std::string_view key) noexcept {
    auto* v = obj.if_contains(key);
    return v && v->is_array() ? &v->get_array() : nullptr;
}

// Serialises compactly.
std::string toText(const boost::json::value& value);

// Parses text into a value; DecodingError on malformed JSON.
boost::json::value parse(std::string_view text);

}  // namespace json
}  // namespace bexil
