#include "platform/linux/XdgDataHome.hpp"

#include <cstdlib>

namespace bexil {

namespace fs = std::filesystem;

std::optional<fs::path> xdgDataHome(const EnvironmentLookup& getenv) {
    auto absolute = [&](const char* name) -> std::optional<fs::path> {
        std::optional<std::string> value;
        if (getenv) {
            value = getenv(name);
        } else if (const char* raw = std::getenv(name)) {
            value = raw;
        }
        if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
        return fs::path(*value);
    };
    if (auto data = absolute("XDG_DATA_HOME")) return data;
    if (auto home = absolute("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

}  // namespace bexil
