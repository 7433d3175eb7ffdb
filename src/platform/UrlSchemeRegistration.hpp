#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bexil {

inline constexpr std::string_view kCallbackUrlScheme = "com.bexil.macos";
inline constexpr std::string_view kUrlHandlerDesktopFile = "bexil-url-handler.desktop";

struct UrlSchemeRegistration {
    std::filesystem::path desktopFile;
    bool registeredWithXdgMime = false;
};

// The desktop entry that makes `executable` the handler of URLs of `scheme`:
// the desktop runs `executable <url>` for each one.
std::string urlHandlerDesktopEntry(const std::filesystem::path& executable, std::string_view scheme);

// Writes the entry into `applicationsFolder` (atomically) and, when
// `xdgMime` is given, makes it the scheme's default handler with
// `xdg-mime default`. Blocking: run it off the main executor.
UrlSchemeRegistration installUrlSchemeHandler(const std::filesystem::path& applicationsFolder,
                                              const std::filesystem::path& executable,
                                              std::string_view scheme = kCallbackUrlScheme,
                                              std::optional<std::filesystem::path> xdgMime = std::nullopt);

// "$XDG_DATA_HOME/applications", else "$HOME/.local/share/applications".
std::optional<std::filesystem::path> defaultApplicationsFolder(
    const std::function<std::optional<std::string>(const char*)>& getenv = {});

}  // namespace bexil
