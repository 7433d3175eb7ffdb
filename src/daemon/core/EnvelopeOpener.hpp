#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/ReplayHorizon.hpp"

namespace bexil {

class E2ECrypto;

// Opens the sealed packets of one end-to-end session and refuses one that
// has been opened before under the same key, or whose time inside lies
// outside the replay horizon: a sealed packet recorded on the way can
// otherwise be played back and is acted on again. Not thread-safe: it
// belongs to the actor that opens the session's envelopes.
class EnvelopeOpener {
public:
    enum class Outcome { opened, failed, replayed, outsideHorizon };
    struct Result {
        Outcome outcome = Outcome::failed;
        std::optional<WSPacket> packet;
    };

    explicit EnvelopeOpener(std::shared_ptr<const E2ECrypto> session,
                            std::size_t capacity = ReplayHorizon::kDefaultCapacity);

    // The sealed bytes an "e2e:encrypted" packet carries; nothing when it
    // carries none.
    static std::optional<Bytes> sealedIn(const WSPacket& envelope);
    // The log line for an envelope of the client that did not open.
    static std::string refusal(Outcome outcome, std::string_view clientId);

    // `now` is the wall time the packet's own time is held against.
    Result open(ByteView sealed, Timestamp now);

    const ReplayHorizon& window() const noexcept { return window_; }

private:
    std::shared_ptr<const E2ECrypto> session_;
    ReplayHorizon window_;
    // An empty message sealed under the key the window belongs to.
    std::optional<Bytes> keyProbe_;
};

}  // namespace bexil
