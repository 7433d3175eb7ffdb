#include "platform/XdgDataHome.hpp"

#include <cstdlib>

namespace bexil {

namespace fs = std::filesystem;

std::optional<fs::path> absolutePathVariable(const char* name, const EnvironmentLookup& getenv) {
    std::optional<std::string> value;
    if (getenv) {
        value = getenv(name);
    } else if (const char* raw = std::getenv(name)) {
        value = raw;
    }
    if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
    return fs::path(*value);
}

std::optional<fs::path> xdgDataHome(const EnvironmentLookup& getenv) {
    if (auto data = absolutePathVariable("XDG_DATA_HOME", getenv)) return data;
    if (auto home = absolutePathVariable("HOME", getenv)) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> xdgConfigHome(const EnvironmentLookup& getenv) {
    if (auto config = absolutePathVariable("XDG_CONFIG_HOME", getenv)) return config;
    if (auto home = absolutePathVariable("HOME", getenv)) return *home / ".config";
    return std::nullopt;
}

}  // namespace bexil
