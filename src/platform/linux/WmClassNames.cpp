#include "platform/linux/WmClassNames.hpp"

#include <map>

namespace bexil {

std::string applicationNameForWmClass(std::string_view instanceName, std::string_view className) {
    static const std::map<std::string_view, std::string_view> names = {
        {"Google-chrome", "Google Chrome"},
        {"google-chrome", "Google Chrome"},
        {"Chromium", "Google Chrome"},
        {"chromium", "Google Chrome"},
        {"Chromium-browser", "Google Chrome"},
        {"firefox", "Firefox"},
        {"Firefox", "Firefox"},
        {"firefox-esr", "Firefox"},
        {"Firefox-esr", "Firefox"},
        {"Brave-browser", "Brave Browser"},
        {"Microsoft-edge", "Microsoft Edge"},
        {"XTerm", "Terminal"},
        {"UXTerm", "Terminal"},
        {"Gnome-terminal", "Terminal"},
        {"gnome-terminal-server", "Terminal"},
        {"org.gnome.Terminal", "Terminal"},
        {"org.gnome.Console", "Terminal"},
        {"kgx", "Terminal"},
        {"konsole", "Terminal"},
        {"org.kde.konsole", "Terminal"},
        {"Xfce4-terminal", "Terminal"},
        {"xfce4-terminal", "Terminal"},
        {"Mate-terminal", "Terminal"},
        {"Lxterminal", "Terminal"},
        {"URxvt", "Terminal"},
        {"Tilix", "Terminal"},
        {"Terminator", "Terminal"},
        {"Alacritty", "Alacritty"},
        {"kitty", "kitty"},
        {"com.mitchellh.ghostty", "Ghostty"},
        {"ghostty", "Ghostty"},
        {"dev.warp.Warp", "Warp"},
    };
    if (auto found = names.find(className); found != names.end()) return std::string(found->second);
    if (auto found = names.find(instanceName); found != names.end()) return std::string(found->second);
    return std::string(className.empty() ? instanceName : className);
}

}  // namespace bexil
