/*
 * Keeps the phone's id and secret as one JSON record in the keychain, with the secret left in
 * base64 and decoded on load. Both directions apply the same checks: a non-empty id and a secret
 * that decodes to at least one byte.
 */
#include "shared/phone/RelayPhoneIdentity.hpp"

#include <boost/json.hpp>

#include "shared/util/Base64.hpp"

namespace bexil::phone {

namespace json = boost::json;

RelayPhoneIdentity::RelayPhoneIdentity(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

std::optional<RelayPhoneIdentity::Identity> RelayPhoneIdentity::load() const {
    if (!keychain_) return std::nullopt;
    std::optional<Bytes> data;
    try {
        data = keychain_->read(kService, kAccount);
    } catch (const KeychainError&) {
        return std::nullopt;
    }
    if (!data) return std::nullopt;
    boost::system::error_code ec;
    auto value = json::parse(asText(*data), ec);
    // A parse error, a non-object or an absent field each turn into a null pointer, so the single
    // test below covers them.
    const auto* object = ec ? nullptr : value.if_object();
    const auto* id = object ? object->if_contains("phoneId") : nullptr;
    const auto* secret = object ? object->if_contains("secret") : nullptr;
    if (!id || !secret || !id->is_string() || !secret->is_string()) return std::nullopt;
    auto bytes = base64Decode(secret->get_string());
    if (!bytes || bytes->empty() || id->get_string().empty()) return std::nullopt;
    return Identity{std::string(id->get_string()), std::move(*bytes)};
}

bool RelayPhoneIdentity::save(std::string_view phoneId, std::string_view secretBase64) {
    // Decoded only to validate it; the text stored below is the base64 as received. Checking first
    // means a bad value does not overwrite a usable record.
    auto secret = base64Decode(secretBase64);
    if (!keychain_ || phoneId.empty() || !secret || secret->empty()) return false;
    auto text = json::serialize(json::object{{"phoneId", phoneId}, {"secret", secretBase64}});
    try {
        keychain_->store(kService, kAccount, asBytes(text));
    } catch (const KeychainError&) {
        return false;
    }
    return true;
}

}  // namespace bexil::phone
