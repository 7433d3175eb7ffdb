#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared/util/DateFormats.hpp"

namespace bexil {

// One file met while walking a folder tree.
struct FileTreeEntry {
    std::string_view path;  // the root, "/" and the path below it
    std::int64_t size = 0;
    Timestamp modified;
};

// What a walk leaves aside before it reads any attribute.
struct FileTreeFilter {
    // Given a file's name: false leaves the file out.
    std::function<bool(std::string_view name)> takesFile;
    // Given a folder's path below the root: false leaves out all below it.
    std::function<bool(std::string_view relativePath)> entersFolder;
};

// Visits every file below `root` in one pass that reads each entry's
// attributes once: links to files are followed, links to folders are not,
// and entries whose attributes cannot be read are left out. A root that
// cannot be read visits nothing.
void walkFileTree(const std::string& root, const std::function<void(const FileTreeEntry&)>& visit);
void walkFileTree(const std::string& root, const FileTreeFilter& filter,
                  const std::function<void(const FileTreeEntry&)>& visit);

}  // namespace bexil
