/*
 * Looks up a key in a Boost.JSON object and hands its value back only when the type fits, so a
 * caller tests one result instead of catching exceptions. Nothing is copied for strings, objects
 * and arrays: those results point into the object passed in and hold only while it lives
 * unchanged.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

namespace bexil::agents {

// Lenient member readers for agent messages: a member that is missing or of
// another JSON type reads as absent, never as an error.

inline const boost::json::value* member(const boost::json::object& object, std::string_view key) {
    // A member that is present with the value null gives a non-null pointer here, while the typed
    // readers below treat it as absent.
    return object.if_contains(key);
}

inline std::optional<std::string_view> stringMember(const boost::json::object& object, std::string_view key) {
    auto* v = object.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
}

inline std::optional<std::int64_t> intMember(const boost::json::object& object, std::string_view key) {
    auto* v = object.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    // Boost.JSON keeps large positive integers as uint64. 9223372036854775807 still fits,
    // 9223372036854775808 reads as absent instead of turning negative, and so does a number stored
    // as a double, such as 3.0.
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

inline std::optional<bool> boolMember(const boost::json::object& object, std::string_view key) {
    auto* v = object.if_contains(key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

inline const boost::json::object* objectMember(const boost::json::object& object, std::string_view key) {
    auto* v = object.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

inline const boost::json::array* arrayMember(const boost::json::object& object, std::string_view key) {
    auto* v = object.if_contains(key);
    return v && v->is_array() ? &v->get_array() : nullptr;
}

}  // namespace bexil::agents
