#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/FileTreeWalker.hpp"

namespace bexil {

// A folder tree walked again and again: each scan visits what walkFileTree
// would visit now, but reads again only the folders the system reported a
// change in since the previous scan (an entry added, removed, renamed,
// written to or given new attributes) and serves the other folders' files
// from that scan. Links to files are read at every scan, since the file
// they point to may lie outside the tree. Where the system cannot report
// changes (no watch left, a lost report), the folders concerned are read at
// every scan. Changes made through another machine's mount of a network
// folder go unseen.
class FileTreeSnapshot {
public:
    virtual ~FileTreeSnapshot() = default;
    virtual void scan(const std::function<void(const FileTreeEntry&)>& visit) = 0;
};

std::unique_ptr<FileTreeSnapshot> makeFileTreeSnapshot(std::string root, FileTreeFilter filter = {});

}  // namespace bexil
