#pragma once

#include "shared/protocol/WSPacket.hpp"

namespace bexil {

// The four privacy permissions the daemon needs; true when granted.
struct BexilPermissions {
    bool screenRecording = false;
    bool accessibility = false;
    bool automation = false;
    bool fullDiskAccess = false;

    bool operator==(const BexilPermissions&) const = default;

    // {"screen_recording", "accessibility", "automation", "full_disk_access"}
    // with "true" or "false": the payload of "permissions:status".
    WSPacket::Payload payload() const {
        auto text = [](bool granted) { return std::string(granted ? "true" : "false"); };
        return {{"screen_recording", text(screenRecording)},
                {"accessibility", text(accessibility)},
                {"automation", text(automation)},
                {"full_disk_access", text(fullDiskAccess)}};
    }
};

}  // namespace bexil
