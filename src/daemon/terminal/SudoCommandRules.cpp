#include "daemon/terminal/SudoCommandRules.hpp"

#include <algorithm>
#include <array>

#include "platform/ExecutableFile.hpp"

namespace bexil::terminal {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpaceOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpaceOrBreak(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpaceOrBreak(s.back())) s.remove_suffix(1);
    return s;
}

constexpr std::array<std::string_view, 13> kForbiddenTokens = {";",  "&&", "||", "|",  "$(", "`", "${",
                                                               "\n", "\r", ">",  ">>", "<",  "<<"};
constexpr std::array<std::string_view, 9> kDroppedSudoOptions = {"-S", "-E", "-v", "-k", "-K", "-n", "-H", "-P", "-b"};

}  // namespace

const std::vector<SudoCategory>& allSudoCategories() {
    static const std::vector<SudoCategory> all = {SudoCategory::packageManagers, SudoCategory::filePermissions,
                                                  SudoCategory::processControl, SudoCategory::devTools};
    return all;
}

std::string_view sudoCategoryName(SudoCategory category) {
    switch (category) {
    case SudoCategory::packageManagers: return "packageManagers";
    case SudoCategory::filePermissions: return "filePermissions";
    case SudoCategory::processControl: return "processControl";
    case SudoCategory::devTools: return "devTools";
    }
    return {};
}

std::optional<SudoCategory> sudoCategoryNamed(std::string_view name) {
    for (auto category : allSudoCategories())
        if (sudoCategoryName(category) == name) return category;
    return std::nullopt;
}

const std::vector<std::string>& allowedPrefixes(SudoCategory category) {
    static const std::vector<std::string> packageManagers = {
        "npm install",  "npm ci",         "npm rebuild",     "npm cache clean", "yarn install",
        "yarn add",     "pnpm install",   "pnpm add",        "bun install",     "bun add",
        "gem install",  "bundle install", "pip install",     "pip3 install",    "brew install",
        "brew upgrade", "brew update",    "apt-get install", "apt-get update",  "cargo install"};
    static const std::vector<std::string> filePermissions = {"chmod", "chown", "mkdir"};
    static const std::vector<std::string> processControl = {"kill", "killall", "launchctl", "pkill"};
    static const std::vector<std::string> devTools = {"xcode-select", "xcodebuild", "softwareupdate"};
    switch (category) {
    case SudoCategory::packageManagers: return packageManagers;
    case SudoCategory::filePermissions: return filePermissions;
    case SudoCategory::processControl: return processControl;
    case SudoCategory::devTools: return devTools;
    }
    return devTools;
}

std::vector<std::string> normalizeCommandWords(std::string_view command) {
    std::string_view text = trim(command);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !isBlank(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    std::size_t first = 0;
    if (!words.empty() && words[0] == "sudo") {
        first = 1;
        while (first < words.size() && std::find(kDroppedSudoOptions.begin(), kDroppedSudoOptions.end(),
                                                 words[first]) != kDroppedSudoOptions.end())
            ++first;
    }
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
    return words;
}

bool isCommandAllowed(std::string_view command, const std::vector<SudoCategory>& categories) {
    std::string joined;
    for (const auto& word : normalizeCommandWords(command)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    if (joined.empty()) return false;
    for (auto category : categories) {
        for (const auto& prefix : allowedPrefixes(category)) {
            bool matches =
                joined == prefix || (joined.size() > prefix.size() && joined.compare(0, prefix.size(), prefix) == 0 &&
                                     joined[prefix.size()] == ' ');
            if (!matches) continue;
            std::string_view rest = std::string_view(joined).substr(prefix.size());
            bool clean = true;
            for (auto token : kForbiddenTokens)
                if (rest.find(token) != std::string_view::npos) clean = false;
            if (clean) return true;
        }
    }
    return false;
}

std::string resolveExecutable(const std::string& name, const std::vector<std::string>& searchFolders) {
    if (!name.empty() && name[0] == '/') return name;
    static const std::vector<std::string> defaults = {"/opt/homebrew/bin/", "/usr/local/bin/", "/usr/bin/", "/bin/",
                                                      "/usr/sbin/",         "/sbin/"};
    for (const auto& folder : searchFolders.empty() ? defaults : searchFolders) {
        std::string candidate = folder + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return name;
}

}  // namespace bexil::terminal
