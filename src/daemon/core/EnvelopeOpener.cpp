#include "daemon/core/EnvelopeOpener.hpp"

#include "shared/crypto/E2ECrypto.hpp"

namespace bexil {

EnvelopeOpener::EnvelopeOpener(std::shared_ptr<const E2ECrypto> session, std::size_t capacity)
    : session_(std::move(session)), window_(capacity) {}

EnvelopeOpener::Result EnvelopeOpener::open(ByteView sealed) {
    auto plain = session_->decrypt(sealed);
    if (!plain) return {};
    // The key changes outside the opener (a key exchange, a LAN sign-in on
    // another thread); nonces seen under an earlier key say nothing about
    // this one. The probe no longer opening is how the change shows.
    if (!keyProbe_ || !session_->decrypt(*keyProbe_)) {
        window_.reset();
        keyProbe_ = session_->encrypt({});
    }
    if (!window_.admit(sealed.first(E2ECrypto::kNonceSize))) return {Outcome::replayed, {}};
    return {Outcome::opened, std::move(*plain)};
}

}  // namespace bexil
