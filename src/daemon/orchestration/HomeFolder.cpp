#include "daemon/orchestration/HomeFolder.hpp"

namespace bexil::orchestration::homeFolder {

std::string withoutContainer(std::string home) {
    for (auto at = home.find(kContainerSuffix); at != std::string::npos; at = home.find(kContainerSuffix, at))
        home.erase(at, kContainerSuffix.size());
    return home;
}

std::string cutAtContainer(std::string home) {
    auto at = home.find(kContainerSuffix);
    if (at != std::string::npos) home.erase(at);
    return home;
}

std::string expandTilde(const std::string& path, const std::string& home) {
    if (path == "~") return home;
    if (path.rfind("~/", 0) == 0) return home + path.substr(1);
    return path;
}

}  // namespace bexil::orchestration::homeFolder
