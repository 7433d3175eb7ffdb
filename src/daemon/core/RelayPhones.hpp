#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/Keychain.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil {

// What may key a relay phone's proof: a pairing this computer created and
// showed (its QR link's token or its connection code), good for 15 minutes
// and for one session, or the secret of a phone that has been here before,
// one per phone, kept in the keychain. Main actor.
class RelayPhones {
public:
    static constexpr auto kPairingLifetime = std::chrono::minutes(15);
    // Pairings shown and not yet used; the oldest goes first past it.
    static constexpr std::size_t kMaxPairings = 8;
    // Phones with a secret; the one given its secret longest ago goes first.
    static constexpr std::size_t kMaxPhones = 32;
    static constexpr std::string_view kKeychainService = "com.bexil.relay-phones";
    static constexpr std::string_view kKeychainAccount = "phones";

    // The key a proof was made with, and whose it is.
    struct Match {
        Bytes key;
        // Empty for a pairing; a pairing's phone is given an id once proven.
        std::string phoneId;
    };
    struct Issued {
        std::string phoneId;
        Bytes secret;
    };

    RelayPhones(Clock& clock, std::shared_ptr<Keychain> keychain);

    // A pairing this computer has just shown.
    void notePairing(std::string token, std::string connectionCode);
    // The key `proof` was made with for these session keys: the phone's
    // secret when `phoneId` is given, else a fresh pairing, which is used
    // up by the match. Nothing when none matches.
    std::optional<Match> match(std::optional<std::string_view> phoneId, std::string_view proof,
                               std::string_view phoneKey, std::string_view daemonKey);
    // A new secret for the phone (a new id when it has none or one unknown
    // here), kept in the keychain; nothing when it cannot be kept.
    std::optional<Issued> issue(std::optional<std::string_view> phoneId);
    // Every phone's secret and every pairing: the owner signed out.
    void forgetAll();

private:
    struct Pairing {
        std::string token;
        std::string code;
        Clock::TimePoint created;
    };
    struct Phone {
        std::string id;
        Bytes secret;
    };
    std::vector<Phone> load() const;
    void save(const std::vector<Phone>& phones);

    Clock& clock_;
    std::shared_ptr<Keychain> keychain_;
    std::vector<Pairing> pairings_;
};

}  // namespace bexil
