#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// An account as the backend's auth service describes it.
struct BackendUser {
    Uuid id;
    std::optional<std::string> email;
    boost::json::object userMetadata;
    // The whole user object as received, kept so a saved session loses nothing.
    boost::json::object raw;

    // DecodingError when "id" is missing or not a UUID.
    static BackendUser fromJson(const boost::json::value& value);
};

struct BackendSession {
    std::string accessToken;
    std::string refreshToken;
    Timestamp expiresAt;
    BackendUser user;

    // Expired, or expiring within `margin` of `now`.
    bool needsRefresh(Timestamp now, std::chrono::seconds margin) const { return expiresAt - margin <= now; }

    // The stored form: the auth service's own session keys.
    boost::json::object toJson() const;
    // Reads a token answer or the stored form: "expires_at" (seconds since
    // 1970) when present, else `now` + "expires_in".
    static BackendSession fromJson(const boost::json::value& value, Timestamp now);
};

}  // namespace bexil
