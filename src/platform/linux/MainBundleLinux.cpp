#include <system_error>

#include "platform/MainBundle.hpp"

namespace bexil {

// The kernel's link to the running image: the real file even when the
// program was started through a symbolic link or a relative path.
std::optional<std::filesystem::path> MainBundle::executablePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace bexil
