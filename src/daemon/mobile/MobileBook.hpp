#pragma once

#include <memory>

namespace bexil::mobile {

class HotReloadService;
class ExpoAppRunner;
class FlutterAppRunner;

// The per-run build and reload services of the mobile family. Owned by the
// mobile family; main actor.
struct MobileBook {
    std::shared_ptr<HotReloadService> hotReloadService;
    std::shared_ptr<ExpoAppRunner> expoRunner;
    std::shared_ptr<FlutterAppRunner> flutterRunner;
};

}  // namespace bexil::mobile
