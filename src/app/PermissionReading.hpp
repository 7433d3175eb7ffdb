#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "daemon/core/families/BexilPermissions.hpp"
#include "platform/PermissionProbe.hpp"
#include "platform/services/PlatformServices.hpp"

namespace bexil {

// The probes as this machine answers them for the user at `home`:
// automation through the DevTools channel of a browser below it. The
// daemon's monitor and the onboarding read the same ones.
inline std::shared_ptr<PermissionProbe> userPermissionProbe(const std::filesystem::path& home) {
    return makePermissionProbe(home);
}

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
