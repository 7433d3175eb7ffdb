#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "shared/util/Bytes.hpp"
#include "shared/util/NonceWindow.hpp"

namespace bexil {

class E2ECrypto;

// Opens the sealed messages of one end-to-end session and refuses one that
// has been opened before under the same key: a sealed message recorded on
// the way can otherwise be played back and is acted on again. Not
// thread-safe: it belongs to the actor that opens the session's envelopes.
class EnvelopeOpener {
public:
    enum class Outcome { opened, failed, replayed };
    struct Result {
        Outcome outcome = Outcome::failed;
        Bytes plaintext;
    };

    explicit EnvelopeOpener(std::shared_ptr<const E2ECrypto> session,
                            std::size_t capacity = NonceWindow::kDefaultCapacity);

    Result open(ByteView sealed);

    const NonceWindow& window() const noexcept { return window_; }

private:
    std::shared_ptr<const E2ECrypto> session_;
    NonceWindow window_;
    // An empty message sealed under the key the window belongs to.
    std::optional<Bytes> keyProbe_;
};

}  // namespace bexil
