/*
 * Finds the key behind a relay phone's proof, either the stored secret of the phone it names or a
 * pairing held in memory. Pairings live only in this object, while phone secrets are reread from
 * the keychain as one JSON array at each use and rewritten whole at each issue. Both lists carry
 * age in their order: new entries join the back and eviction takes the front.
 */
#include "daemon/core/RelayPhones.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "shared/crypto/RelaySessionProof.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

namespace json = boost::json;
using Side = RelaySessionProof::Side;

RelayPhones::RelayPhones(Clock& clock, std::shared_ptr<Keychain> keychain)
    : clock_(clock), keychain_(std::move(keychain)) {}

void RelayPhones::notePairing(std::string token, std::string connectionCode) {
    if (pairings_.size() >= kMaxPairings) pairings_.erase(pairings_.begin());
    // Normalised once here, so match() keys the MAC with the normalised code, not the text as it
    // was shown.
    pairings_.push_back({std::move(token), RelaySessionProof::normalisedCode(connectionCode), clock_.now()});
}

std::optional<RelayPhones::Match> RelayPhones::match(std::optional<std::string_view> phoneId, std::string_view proof,
                                                     std::string_view phoneKey, std::string_view daemonKey) {
    // A phone that names an id is judged by that id's secret alone; an unknown id or a wrong proof
    // never falls through to the pairings.
    if (phoneId) {
        for (auto& phone : load()) {
            if (phone.id != *phoneId) continue;
            if (!RelaySessionProof::matches(proof, Side::phone, phone.secret, phoneKey, daemonKey)) return std::nullopt;
            return Match{std::move(phone.secret), std::move(phone.id)};
        }
        return std::nullopt;
    }
    auto now = clock_.now();
    // Expiry is applied only here, and strictly: a pairing exactly 15 minutes old still matches.
    std::erase_if(pairings_, [&](const Pairing& pairing) { return now - pairing.created > kPairingLifetime; });
    for (auto it = pairings_.begin(); it != pairings_.end(); ++it) {
        for (const auto* key : {&it->token, &it->code}) {
            // An empty token or code is skipped, as anyone could compute a MAC under an empty key.
            if (key->empty() || !RelaySessionProof::matches(proof, Side::phone, asBytes(*key), phoneKey, daemonKey))
                continue;
            // Copied before the erase, since `key` points into the pairing that is about to be
            // destroyed.
            Match found{toBytes(*key), {}};
            // Once: the pairing opens this session and no other.
            pairings_.erase(it);
            return found;
        }
    }
    return std::nullopt;
}

std::optional<RelayPhones::Issued> RelayPhones::issue(std::optional<std::string_view> phoneId) {
    auto secret = RelaySessionProof::newSecret();
    if (!secret || !keychain_) return std::nullopt;
    auto phones = load();
    std::string id;
    if (phoneId) {
        auto known = std::find_if(phones.begin(), phones.end(), [&](const Phone& p) { return p.id == *phoneId; });
        if (known != phones.end()) {
            id = known->id;
            // Taken out and appended again, a renewed phone becomes the newest and evicts nobody:
            // 32 phones drop to 31, then return to 32.
            phones.erase(known);
        }
    }
    if (id.empty()) id = newUuidText();
    while (phones.size() >= kMaxPhones) phones.erase(phones.begin());
    phones.push_back({id, *secret});
    try {
        save(phones);
    } catch (const KeychainError&) {
        // A secret that was not stored is not handed out, since match() could not find it later.
        return std::nullopt;
    }
    return Issued{std::move(id), std::move(*secret)};
}

void RelayPhones::forgetAll() {
    pairings_.clear();
    if (keychain_) keychain_->remove(kKeychainService, kKeychainAccount);
}

// Absent or unparsable data reads as no phones, and a malformed entry is skipped alone, so the
// next save() drops it for good.
std::vector<RelayPhones::Phone> RelayPhones::load() const {
    std::vector<Phone> phones;
    if (!keychain_) return phones;
    auto data = keychain_->read(kKeychainService, kKeychainAccount);
    if (!data) return phones;
    boost::system::error_code ec;
    auto value = json::parse(asText(*data), ec);
    if (ec || !value.is_array()) return phones;
    for (const auto& item : value.get_array()) {
        const auto* entry = item.if_object();
        const auto* id = entry ? entry->if_contains("id") : nullptr;
        const auto* secret = entry ? entry->if_contains("secret") : nullptr;
        if (!id || !secret || !id->is_string() || !secret->is_string()) continue;
        auto bytes = base64Decode(secret->get_string());
        if (!bytes || bytes->empty()) continue;
        phones.push_back({std::string(id->get_string()), std::move(*bytes)});
    }
    return phones;
}

// Needs a keychain; issue() checks for one before calling.
void RelayPhones::save(const std::vector<Phone>& phones) {
    json::array list;
    for (const auto& phone : phones)
        list.push_back(json::object{{"id", phone.id}, {"secret", base64Encode(phone.secret)}});
    auto text = json::serialize(list);
    keychain_->store(kKeychainService, kKeychainAccount, asBytes(text));
}

}  // namespace bexil
