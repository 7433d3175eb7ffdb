#include "shared/account/BackendSession.hpp"

#include "shared/util/Json.hpp"

namespace bexil {

namespace {

// The instant `seconds` after `base`; a DecodingError when a Timestamp
// cannot hold it (the backend's clock, or a saved item, far off the range).
Timestamp secondsAfter(Timestamp base, std::int64_t seconds, const char* key) {
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Timestamp::duration::max()).count();
    std::int64_t sum = 0;
    if (seconds > limit || seconds < -limit ||
        __builtin_add_overflow(base.time_since_epoch().count(),
                               std::chrono::duration_cast<Timestamp::duration>(std::chrono::seconds(seconds)).count(),
                               &sum))
        throw DecodingError(std::string(key) + " out of range");
    return Timestamp(Timestamp::duration(sum));
}

}  // namespace

BackendUser BackendUser::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "user");
    BackendUser user;
    user.id = json::requireUuid(obj, "id");
    user.email = json::optionalString(obj, "email");
    if (auto* meta = json::optionalKey(obj, "user_metadata"); meta && meta->is_object())
        user.userMetadata = meta->get_object();
    user.raw = obj;
    return user;
}

boost::json::object BackendSession::toJson() const {
    boost::json::object obj;
    obj["access_token"] = accessToken;
    obj["token_type"] = "bearer";
    obj["refresh_token"] = refreshToken;
    obj["expires_at"] = std::chrono::duration_cast<std::chrono::seconds>(expiresAt.time_since_epoch()).count();
    auto raw = user.raw;
    raw["user_metadata"] = user.userMetadata;
    obj["user"] = std::move(raw);
    return obj;
}

BackendSession BackendSession::fromJson(const boost::json::value& value, Timestamp now) {
    const auto& obj = json::requireObject(value, "session");
    BackendSession session;
    session.accessToken = json::requireString(obj, "access_token");
    session.refreshToken = json::requireString(obj, "refresh_token");
    if (auto at = json::optionalInt(obj, "expires_at")) {
        session.expiresAt = secondsAfter(Timestamp{}, *at, "expires_at");
    } else {
        session.expiresAt = secondsAfter(now, json::requireInt(obj, "expires_in"), "expires_in");
    }
    session.user = BackendUser::fromJson(json::requireKey(obj, "user"));
    return session;
}

}  // namespace bexil
