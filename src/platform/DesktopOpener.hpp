#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bexil {

// The desktop's application and URL opening, by the bundle identifiers the
// daemon names applications with.
class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;

    // Where the application with that identifier is installed; none when the
    // system knows no such application.
    virtual std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) = 0;
    // Starts the application found at `location`; failures are not reported.
    virtual void openApplication(const std::filesystem::path& location) = 0;
    // Hands the URL to the desktop's default handler; failures are not
    // reported.
    virtual void openUrl(const std::string& url) = 0;
};

}  // namespace bexil
