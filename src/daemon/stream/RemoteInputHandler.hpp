#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/stream/RemoteInputController.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::stream {

// The twelve remote-control packets: reads the payload's numbers and text,
// writes one debug-log line and hands the gesture to the input controller.
// Never answers, whatever the payload holds.
class RemoteInputHandler {
public:
    using Log = std::function<void(const std::string&)>;

    // Typed text beyond this many characters is cut off.
    static constexpr std::size_t kMaxTextCharacters = 10'240;

    RemoteInputHandler(std::shared_ptr<RemoteInputController> input, Log log);

    // Main actor; returns without waiting for the events.
    void handleRemoteInput(const WSPacket& packet);

    // A payload number: decimal floating point, an optional sign; none when
    // absent or not a number. Infinity and NaN read as themselves.
    static std::optional<double> number(const WSPacket& packet, std::string_view key);

private:
    std::shared_ptr<RemoteInputController> input_;
    Log log_;
};

}  // namespace bexil::stream
