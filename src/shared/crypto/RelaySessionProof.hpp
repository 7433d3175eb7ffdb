#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/util/Bytes.hpp"

namespace bexil {

// The proofs that open a relay session, both ways: HMAC-SHA256, keyed by a
// secret the relay never sees, over a label naming who proves and both
// end-to-end public keys of the session's key exchange, so a proof recorded
// in one session opens nothing in another and the phone's proof is never
// the daemon's. The key is the pairing token of the QR link, the connection
// code as normalised here, or the phone's own secret.
class RelaySessionProof {
public:
    enum class Side { phone, daemon };

    // HMAC-SHA256(key, label(side) | 0 | phoneKey | 0 | daemonKey), 32 bytes.
    static Bytes mac(Side side, ByteView key, std::string_view phoneKeyBase64, std::string_view daemonKeyBase64);
    // Whether `proof` (base64) is the MAC of that side; in constant time.
    static bool matches(std::string_view proofBase64, Side side, ByteView key, std::string_view phoneKeyBase64,
                        std::string_view daemonKeyBase64);
    // The base64 text of mac().
    static std::string macBase64(Side side, ByteView key, std::string_view phoneKeyBase64,
                                 std::string_view daemonKeyBase64);

    // The connection code as it keys a proof: no dashes or white space, ASCII
    // upper case, however it was typed.
    static std::string normalisedCode(std::string_view typed);

    // A fresh phone secret: 32 random bytes; nothing when the generator fails.
    static std::optional<Bytes> newSecret();
};

}  // namespace bexil
