#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/stream/RemoteInputController.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::stream {

// The twelve remote-control packets: reads the payload's numbers and text,
// writes one debug-log line and hands the gesture to the input controller.
// Never answers, whatever the payload holds.
class RemoteInputHandler {
public:
    // Typed text beyond this many characters is cut off.
    static constexpr std::size_t kMaxTextCharacters = 10'240;

    RemoteInputHandler(std::shared_ptr<RemoteInputController> input, LogCallback log);

    // Main actor; returns without waiting for the events.
    void handleRemoteInput(const WSPacket& packet);

    // A payload number: decimal floating point, an optional sign; none when
    // absent or not a number. Infinity and NaN read as themselves.
    static std::optional<double> number(const WSPacket& packet, std::string_view key);

private:
    std::shared_ptr<RemoteInputController> input_;
    LogCallback log_;
};

}  // namespace bexil::stream
