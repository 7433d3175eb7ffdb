#include "platform/linux/XdgDesktopOpener.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/SimpleSpawn.hpp"

namespace bexil {

XdgDesktopOpener::XdgDesktopOpener(std::vector<std::filesystem::path> applicationFolders, Spawn spawn)
    : folders_(std::move(applicationFolders)), spawn_(std::move(spawn)) {
    if (!spawn_) spawn_ = [](std::vector<std::string> argv) { runDetached(std::move(argv), [](int) {}); };
}

std::vector<std::filesystem::path> XdgDesktopOpener::defaultApplicationFolders() {
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && *dataHome)
        folders.push_back(std::filesystem::path(dataHome) / "applications");
    else if (home && *home)
        folders.push_back(std::filesystem::path(home) / ".local/share/applications");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty()) folders.push_back(std::filesystem::path(dir) / "applications");
    return folders;
}

const std::vector<std::string>& XdgDesktopOpener::desktopEntriesFor(const std::string& bundleIdentifier) {
    static const std::map<std::string, std::vector<std::string>> entries = {
        {"com.google.Chrome", {"google-chrome.desktop", "chromium.desktop", "chromium-browser.desktop"}},
        {"com.apple.Safari", {"firefox-esr.desktop", "firefox.desktop"}},
        {"com.apple.Terminal",
         {"org.gnome.Terminal.desktop", "debian-xterm.desktop", "xterm.desktop", "org.kde.konsole.desktop",
          "xfce4-terminal.desktop"}},
    };
    static const std::vector<std::string> none;
    auto found = entries.find(bundleIdentifier);
    return found == entries.end() ? none : found->second;
}

std::optional<std::filesystem::path> XdgDesktopOpener::applicationLocation(const std::string& bundleIdentifier) {
    for (const auto& entry : desktopEntriesFor(bundleIdentifier)) {
        for (const auto& folder : folders_) {
            std::error_code error;
            auto path = folder / entry;
            if (std::filesystem::is_regular_file(path, error)) return path;
        }
    }
    return std::nullopt;
}

std::vector<std::string> XdgDesktopOpener::execArguments(const std::string& exec) {
    std::vector<std::string> argv;
    std::string current;
    bool inArgument = false, quoted = false, hadQuotes = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size()) {
                current.push_back(exec[++i]);
            } else {
                current.push_back(c);
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            // An argument that was only a field code goes away entirely.
            if (inArgument && (!current.empty() || hadQuotes)) argv.push_back(std::exchange(current, {}));
            current.clear();
            inArgument = hadQuotes = false;
            continue;
        }
        inArgument = true;
        if (c == '"') {
            quoted = hadQuotes = true;
        } else if (c == '%' && i + 1 < exec.size()) {
            // Field codes stand for files and URLs we do not pass; "%%" is a
            // percent sign.
            if (exec[++i] == '%') current.push_back('%');
        } else {
            current.push_back(c);
        }
    }
    if (quoted) return {};
    if (inArgument && (!current.empty() || hadQuotes)) argv.push_back(current);
    return argv;
}

void XdgDesktopOpener::openApplication(const std::filesystem::path& location) {
    std::ifstream file(location);
    bool inEntry = false;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.rfind("Exec=", 0) != 0) continue;
        auto argv = execArguments(line.substr(5));
        if (!argv.empty()) spawn_(std::move(argv));
        return;
    }
}

void XdgDesktopOpener::openUrl(const std::string& url) { spawn_({"xdg-open", url}); }

}  // namespace bexil
