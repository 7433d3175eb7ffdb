#include "daemon/sessions/ShellEnvironment.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace bexil::terminal {
namespace fs = std::filesystem;

namespace {

bool isFolder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

void removeAll(std::string& text, const std::string& part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

}  // namespace

std::string shellHomeDirectory(const HostEnvironment& host) {
    std::string home = host.homeDirectory;
    removeAll(home, "/Library/Containers/com.bexil.macos/Data");
    if (!home.empty()) return home;
    if (auto fromVariable = host.variable("HOME")) return *fromVariable;
    return host.homeDirectory;
}

std::string shellSearchPath(const HostEnvironment& host, const std::string& home) {
    std::vector<std::string> folders;
    for (const std::string& folder :
         {std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"), home + "/.local/share/pnpm",
          home + "/.bun/bin", home + "/.cargo/bin", home + "/.volta/bin", home + "/go/bin"}) {
        if (isFolder(folder)) folders.push_back(folder);
    }
    for (const std::string& root : {home + "/.nvm/versions/node", home + "/.fnm/node-versions", home + "/.asdf/shims",
                                    home + "/.proto/shims", home + "/.local/share/fnm/node-versions"}) {
        if (!isFolder(root)) continue;
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::string bin = root + "/" + it->path().filename().string() + "/bin";
            if (isFolder(bin)) folders.push_back(bin);
        }
    }
    folders.push_back(host.variable("PATH").value_or("/usr/bin:/bin"));
    std::string joined;
    for (const auto& folder : folders) {
        if (!joined.empty()) joined += ':';
        joined += folder;
    }
    return joined;
}

EnvironmentMap shellEnvironment(const HostEnvironment& host) {
    EnvironmentMap environment = host.variables;
    std::string home = shellHomeDirectory(host);
    environment["HOME"] = home;
    environment["PATH"] = shellSearchPath(host, home);
    return environment;
}

void addSudoAskpass(EnvironmentMap& environment, const SudoAskpass& askpass) {
    environment["SUDO_ASKPASS"] = askpass.helperPath();
    environment["BEXIL_ASKPASS_SOCKET"] = askpass.socketPath();
    auto path = environment.find("PATH");
    environment["PATH"] =
        askpass.wrapperFolder() + (path == environment.end() || path->second.empty() ? "" : ":" + path->second);
}

}  // namespace bexil::terminal
