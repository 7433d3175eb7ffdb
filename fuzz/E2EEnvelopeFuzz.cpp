// The sealed side of the protocol: an "e2e:encrypted" packet opened as the
// daemon opens it (the base64 text, the nonce, the tag, the replay window,
// the inner packet), and the key-exchange answer as the phone checks it
// (the peer's public key, the certificate, the signature over the key). The
// first byte picks the path; for the sealed paths the rest is the inner
// packet, sealed here under the session key so that the fuzzer reaches what
// lies behind the tag.
#include <chrono>
#include <memory>
#include <string>

#include "FuzzInput.hpp"
#include "daemon/core/EnvelopeOpener.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/phone/CertificatePins.hpp"
#include "shared/util/UnicodeText.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Base64.hpp"

using namespace bexil;
using bexil::fuzz::require;

namespace {

// The daemon's and the phone's halves of one established session. The
// opener is made anew for each input: a replay window that grows from one
// input to the next would be taken for a leak.
struct Session {
    std::shared_ptr<E2ECrypto> daemon = std::make_shared<E2ECrypto>();
    E2ECrypto phone;
    std::optional<EnvelopeOpener> opener;

    Session() {
        require(daemon->deriveSharedSecret(phone.publicKeyBase64()));
        require(phone.deriveSharedSecret(daemon->publicKeyBase64()));
    }
};

Session& session() {
    static Session s;
    return s;
}

// What the daemon does with a packet from a client: an envelope is opened
// (again, while it holds one) and the inner packet decoded.
void receive(std::string_view text) {
    std::optional<WSPacket> packet;
    try {
        packet.emplace(WSPacket::decode(text));
    } catch (const std::exception&) {
        return;
    }
    for (int depth = 0; packet && packet->action() == WSAction::e2eEncrypted && depth < 4; ++depth) {
        auto data = packet->value("data");
        if (!data) return;
        auto sealed = base64Decode(*data);
        if (!sealed) return;
        auto opened = session().opener->open(*sealed, std::chrono::system_clock::now());
        if (opened.outcome != EnvelopeOpener::Outcome::opened || !opened.packet) return;
        packet = std::move(opened.packet);
    }
}

std::string envelope(const Bytes& sealed) {
    return WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(sealed)}}).encode();
}

// The phone seals the rest in a packet; the daemon opens it once, and never twice.
void sealedByPhone(std::string_view inner) {
    auto now = std::chrono::system_clock::now();
    std::string packet;
    try {
        packet = WSPacket(WSAction::ping, WSPacket::Payload{{"text", std::string(inner)}}).encode();
    } catch (const std::exception&) {
        // Not a text a packet carries.
        return;
    }
    auto sealed = session().phone.encrypt(toBytes(packet));
    require(sealed.has_value());
    auto first = session().opener->open(*sealed, now);
    require(first.outcome == EnvelopeOpener::Outcome::opened && first.packet);
    require(session().opener->open(*sealed, now).outcome == EnvelopeOpener::Outcome::replayed);
    // The same bytes, sealed anew, through the whole arrival path.
    if (auto again = session().phone.encrypt(toBytes(inner))) receive(envelope(*again));
}

// A sealed message changed anywhere does not open.
void tampered(std::uint8_t where, std::string_view inner) {
    auto sealed = session().phone.encrypt(toBytes(inner));
    require(sealed.has_value());
    auto at = where % sealed->size();
    (*sealed)[at] ^= static_cast<std::uint8_t>(1u + (where >> 4));
    auto now = std::chrono::system_clock::now();
    require(session().opener->open(*sealed, now).outcome != EnvelopeOpener::Outcome::opened);
    auto cut = Bytes(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(at));
    require(session().opener->open(cut, now).outcome != EnvelopeOpener::Outcome::opened);
}

// The phone's side: what the daemon seals, the phone opens as text.
void sealedByDaemon(std::string_view inner) {
    auto sealed = session().daemon->encryptString(inner);
    require(sealed.has_value());
    // Text that is not UTF-8 is refused as text.
    auto opened = session().phone.decryptString(*sealed);
    require(isValidUtf8(inner) ? opened && *opened == inner : !opened);
    session().phone.decryptString(inner);
}

// The answer to the phone's key exchange: key, signature and certificate
// as base64 texts, and the same bytes as raw certificate and signature.
void keyExchangeAnswer(const std::vector<std::string_view>& pieces) {
    auto at = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view(); };
    std::string_view key = at(0);
    E2ECrypto fresh;
    fresh.deriveSharedSecret(key);
    for (auto [certificate, signature] : {std::pair{base64Decode(at(2)), base64Decode(at(1))},
                                          std::pair{std::optional(toBytes(at(2))), std::optional(toBytes(at(1)))}}) {
        if (!certificate || !signature) continue;
        auto fingerprint = phone::certificateFingerprint(*certificate);
        require(fingerprint.size() == 32 * 3 - 1);
        phone::verifyPssSignature(*certificate, key, *signature);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bexil::fuzz::FuzzInput input(data, size);
    auto selector = input.selector();
    session().opener.emplace(session().daemon);
    switch (selector % 5) {
    case 0: receive(input.rest()); break;
    case 1: sealedByPhone(input.rest()); break;
    case 2: tampered(input.rest().empty() ? 0 : static_cast<std::uint8_t>(input.rest().front()), input.rest()); break;
    case 3: sealedByDaemon(input.rest()); break;
    default: keyExchangeAnswer(input.pieces()); break;
    }
    return 0;
}
