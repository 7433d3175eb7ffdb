#include "platform/MainBundle.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace bexil {

std::optional<std::filesystem::path> MainBundle::bundlePath() {
    auto exe = executablePath();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

const std::optional<PropertyListDictionary>& MainBundle::infoDictionary() {
    static const std::optional<PropertyListDictionary> info = []() -> std::optional<PropertyListDictionary> {
        auto folder = bundlePath();
        if (!folder) return std::nullopt;
        return readInfoDictionary(*folder);
    }();
    return info;
}

std::optional<PropertyListDictionary> MainBundle::readInfoDictionary(const std::filesystem::path& folder) {
    std::ifstream file(folder / "Info.plist", std::ios::binary);
    if (!file) return std::nullopt;
    std::string xml{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) return std::nullopt;
    return parsePropertyList(xml);
}

}  // namespace bexil
