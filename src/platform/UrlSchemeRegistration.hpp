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
    bool registeredAsDefault = false;
};

// The desktop entry that makes `executable` the handler of URLs of `scheme`:
// the desktop runs `executable <url>` for each one.
std::string urlHandlerDesktopEntry(const std::filesystem::path& executable, std::string_view scheme);

// `mimeApps` (the text of a mimeapps.list) with `desktopFile` as the
// default application of `mimeType`, as `xdg-mime default` writes it: the
// type's first line in [Default Applications] is replaced, else the line
// goes at the end of that section, else a new section at the end holds it.
std::string withDefaultApplication(std::string_view mimeApps, std::string_view mimeType, std::string_view desktopFile);

// Writes the entry into `applicationsFolder` and, when `mimeAppsList` is
// given, makes it the scheme's default handler there. Each file is written
// (atomically) only when its text changes. Blocking: run it off the main
// executor.
UrlSchemeRegistration installUrlSchemeHandler(const std::filesystem::path& applicationsFolder,
                                              const std::filesystem::path& executable,
                                              std::string_view scheme = kCallbackUrlScheme,
                                              std::optional<std::filesystem::path> mimeAppsList = std::nullopt);

// "$XDG_DATA_HOME/applications", else "$HOME/.local/share/applications".
std::optional<std::filesystem::path> defaultApplicationsFolder(
    const std::function<std::optional<std::string>(const char*)>& getenv = {});

// "$XDG_CONFIG_HOME/mimeapps.list", else "$HOME/.config/mimeapps.list".
std::optional<std::filesystem::path> defaultMimeAppsList(
    const std::function<std::optional<std::string>(const char*)>& getenv = {});

}  // namespace bexil
