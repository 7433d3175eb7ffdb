/*
 * Reads typed fields out of JSON objects and reports the first thing wrong as a DecodingError. A
 * reader looks its key up through requireKey or optionalKey, then hands the value to a converter
 * for its type. The require and optional forms of a scalar type share one converter, so they
 * accept the same values and differ only on absence. The lookups return references or pointers
 * into the caller's object, which must outlive them and stay unchanged meanwhile; the scalar
 * readers return copies.
 */
#include "shared/util/Json.hpp"

namespace bexil::json {
namespace {

// Being noreturn lets a converter such as intOf end in this call without a return value.
[[noreturn]] void fail(std::string_view what, std::string_view key) {
    throw DecodingError(std::string(what) + ": " + std::string(key));
}

}  // namespace

const boost::json::object& requireObject(const boost::json::value& value, std::string_view what) {
    if (!value.is_object()) fail("type mismatch", what);
    return value.get_object();
}

const boost::json::value& requireKey(const boost::json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    // A key that is present but null is reported as not found, not as a type mismatch.
    if (it == obj.end() || it->value().is_null()) fail("key not found", key);
    return it->value();
}

// Reports absence only; the type of what it finds is checked by the caller.
const boost::json::value* optionalKey(const boost::json::object& obj, std::string_view key) noexcept {
    auto it = obj.find(key);
    if (it == obj.end() || it->value().is_null()) return nullptr;
    return &it->value();
}

namespace {

std::string stringOf(const boost::json::value& v, std::string_view key) {
    if (!v.is_string()) fail("type mismatch", key);
    return std::string(v.get_string());
}

bool boolOf(const boost::json::value& v, std::string_view key) {
    if (!v.is_bool()) fail("type mismatch", key);
    return v.get_bool();
}

std::int64_t intOf(const boost::json::value& v, std::string_view key) {
    if (v.is_int64()) return v.get_int64();
    // Unsigned values are taken only while they fit the signed result, up to 9223372036854775807.
    // Doubles are refused even when whole, so 3.0 is a type mismatch.
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get_uint64());
    fail("type mismatch", key);
}

Uuid uuidOf(const boost::json::value& v, std::string_view key) {
    if (!v.is_string()) fail("type mismatch", key);
    auto id = parseUuid(v.get_string());
    // A string that is not a UUID gets a different message from a value that is not a string.
    if (!id) fail("data corrupted", key);
    return *id;
}

Timestamp dateOf(const boost::json::value& v, std::string_view key) {
    if (!v.is_string()) fail("type mismatch", key);
    auto text = std::string_view(v.get_string());
    auto time = parseBackendDate(text);
    // Unlike the other failures, this one carries the offending text and not the key.
    if (!time) throw DecodingError("Invalid date format: " + std::string(text));
    return *time;
}

}  // namespace

std::string requireString(const boost::json::object& obj, std::string_view key) {
    return stringOf(requireKey(obj, key), key);
}
std::optional<std::string> optionalString(const boost::json::object& obj, std::string_view key) {
    auto* v = optionalKey(obj, key);
    if (!v) return std::nullopt;
    return stringOf(*v, key);
}
bool requireBool(const boost::json::object& obj, std::string_view key) { return boolOf(requireKey(obj, key), key); }
std::optional<bool> optionalBool(const boost::json::object& obj, std::string_view key) {
    auto* v = optionalKey(obj, key);
    if (!v) return std::nullopt;
    return boolOf(*v, key);
}
std::int64_t requireInt(const boost::json::object& obj, std::string_view key) {
    return intOf(requireKey(obj, key), key);
}
std::optional<std::int64_t> optionalInt(const boost::json::object& obj, std::string_view key) {
    auto* v = optionalKey(obj, key);
    if (!v) return std::nullopt;
    return intOf(*v, key);
}
Uuid requireUuid(const boost::json::object& obj, std::string_view key) { return uuidOf(requireKey(obj, key), key); }
std::optional<Uuid> optionalUuid(const boost::json::object& obj, std::string_view key) {
    auto* v = optionalKey(obj, key);
    if (!v) return std::nullopt;
    return uuidOf(*v, key);
}
Timestamp requireBackendDate(const boost::json::object& obj, std::string_view key) {
    return dateOf(requireKey(obj, key), key);
}
std::optional<Timestamp> optionalBackendDate(const boost::json::object& obj, std::string_view key) {
    auto* v = optionalKey(obj, key);
    if (!v) return std::nullopt;
    return dateOf(*v, key);
}

// An empty array gives an empty vector, while a null one fails as a missing key.
std::vector<std::string> requireStringArray(const boost::json::object& obj, std::string_view key) {
    const auto& v = requireKey(obj, key);
    if (!v.is_array()) fail("type mismatch", key);
    std::vector<std::string> out;
    out.reserve(v.get_array().size());
    // A bad element, null included, is blamed on the array's key; its index is not reported.
    for (const auto& element : v.get_array()) out.push_back(stringOf(element, key));
    return out;
}

std::optional<StringMap> optionalStringMap(const boost::json::object& obj, std::string_view key) {
    auto* v = optionalKey(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_object()) fail("type mismatch", key);
    auto map = stringMapOf(*v);
    // stringMapOf answers nothing for a bad value. Passed on as it is, that would look to the
    // caller like an absent key, so it becomes an error here.
    if (!map) fail("type mismatch", key);
    return map;
}

// Building the map can throw when memory runs out; the catch turns that into nothing as well,
// because an exception leaving a noexcept function would end the program.
std::optional<StringMap> stringMapOf(const boost::json::value& value) noexcept {
    if (!value.is_object()) return std::nullopt;
    try {
        StringMap map;
        for (const auto& [k, v] : value.get_object()) {
            if (!v.is_string()) return std::nullopt;
            map.emplace(std::string(k), std::string(v.get_string()));
        }
        return map;
    } catch (...) {
        return std::nullopt;
    }
}

boost::json::object toObject(const StringMap& map) {
    boost::json::object obj;
    for (const auto& [k, v] : map) obj[k] = v;
    return obj;
}

std::string toText(const boost::json::value& value) { return boost::json::serialize(value); }

boost::json::value parse(std::string_view text) {
    boost::system::error_code ec;
    // The error_code form reports malformed text without throwing, so callers see DecodingError
    // and not a Boost exception type. Text left over after the first complete value is an error
    // too.
    auto value = boost::json::parse(text, ec);
    if (ec) throw DecodingError("data corrupted: " + ec.message());
    return value;
}

}  // namespace bexil::json
