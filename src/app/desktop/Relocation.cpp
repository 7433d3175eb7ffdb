#include "app/desktop/Relocation.hpp"

#include <array>
#include <string_view>

namespace bexil::desktop {

std::optional<std::filesystem::path> relocationTarget(const std::filesystem::path& bundle,
                                                      const std::filesystem::path& home, const std::string& name) {
    constexpr std::array<std::string_view, 3> kMountPrefixes = {"/media/", "/run/media/", "/mnt/"};
    auto path = bundle.string();
    bool mounted = false;
    for (auto prefix : kMountPrefixes) mounted = mounted || path.starts_with(prefix);
    if (!mounted && path.find("/Downloads/") == std::string::npos) return std::nullopt;
    return home / "Applications" / (name + ".app");
}

std::optional<std::string> copyBundle(const std::filesystem::path& source, const std::filesystem::path& destination) {
    std::error_code ec;
    // A failed removal shows as the copy's failure below.
    std::filesystem::remove_all(destination, ec);
    std::filesystem::create_directories(destination.parent_path(), ec);
    std::filesystem::copy(source, destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace bexil::desktop
