#include "shared/account/BackendSession.hpp"

#include "shared/util/Json.hpp"

namespace bexil {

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
        session.expiresAt = Timestamp(std::chrono::seconds(*at));
    } else {
        session.expiresAt = now + std::chrono::seconds(json::requireInt(obj, "expires_in"));
    }
    session.user = BackendUser::fromJson(json::requireKey(obj, "user"));
    return session;
}

}  // namespace bexil
