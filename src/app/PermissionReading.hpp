#pragma once

#include <functional>
#include <memory>

#include "daemon/core/families/BexilPermissions.hpp"
#include "platform/PermissionProbe.hpp"

namespace bexil {

// The daemon's permission reader over the platform's probes, read in the
// order screen recording, accessibility, automation, full disk access.
inline std::function<BexilPermissions()> permissionReader(std::shared_ptr<PermissionProbe> probe) {
    return [probe] {
        BexilPermissions reading;
        reading.screenRecording = probe->screenRecording();
        reading.accessibility = probe->accessibility();
        reading.automation = probe->automation();
        reading.fullDiskAccess = probe->fullDiskAccess();
        return reading;
    };
}

}  // namespace bexil
