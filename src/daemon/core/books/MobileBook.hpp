#pragma once

#include <memory>

namespace bexil {
namespace mobile {
class HotReloadService;
class ExpoAppRunner;
class FlutterAppRunner;
}  // namespace mobile

// The per-run build and reload services of the mobile family. Owned by the
// daemon; main actor.
struct MobileBook {
    std::shared_ptr<mobile::HotReloadService> hotReloadService;
    std::shared_ptr<mobile::ExpoAppRunner> expoRunner;
    std::shared_ptr<mobile::FlutterAppRunner> flutterRunner;
};

}  // namespace bexil
