#pragma once

#include <filesystem>
#include <optional>

#include "shared/util/PropertyList.hpp"

namespace bexil {

// The application bundle the running program belongs to: the folder that
// holds the executable, with the bundle's Info.plist beside it.
class MainBundle {
public:
    MainBundle() = delete;

    // The folder of the running executable; nothing when it cannot be found.
    static std::optional<std::filesystem::path> bundlePath();

    // The main bundle's information dictionary, read on first use and kept
    // for the life of the process; nothing when Info.plist is missing or is
    // not a property list with a dictionary at its root.
    static const std::optional<PropertyListDictionary>& infoDictionary();

    // The information dictionary of the bundle in `folder`, read now.
    static std::optional<PropertyListDictionary> readInfoDictionary(const std::filesystem::path& folder);

    // The running executable's own path, resolved by the operating system.
    static std::optional<std::filesystem::path> executablePath();
};

}  // namespace bexil
