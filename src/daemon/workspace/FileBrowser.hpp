#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/FolderFiles.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::workspace {

// The file list and file text of a workspace folder the containment check
// has already let through. Walks and reads run on `blocking`; a read never
// waits on a FIFO or device and never takes more of a file into memory than
// one reply can carry.
class FileBrowser {
public:
    static constexpr std::size_t kReadCharacters = 500'000;
    // A tree's walk looks at no more than its answer can carry, several
    // times over (an entry takes some 40 bytes of the 1 MiB), and no deeper
    // than a tree is read.
    static constexpr std::size_t kMaxTreeEntries = 100'000;
    static constexpr std::size_t kMaxTreeDepth = 32;

    FileBrowser(boost::asio::any_io_executor blocking, LogCallback log);

    static std::string languageForExtension(std::string_view extension);
    // The extension of the last component without the dot; "" for none,
    // for a name that only begins with a dot, and for a trailing dot.
    static std::string pathExtension(std::string_view path);
    static bool isSkippedName(std::string_view name);

    // The files beneath `root` as relative paths, sorted by code point,
    // within kMaxTreeEntries and kMaxTreeDepth; folders with a skipped name
    // are not entered. Blocking.
    static FolderListing collectWorkspaceFilesNow(const std::string& root);
    // The same on the blocking pool.
    boost::asio::awaitable<FolderListing> collectWorkspaceFiles(std::string root);

    struct Tree {
        std::string json;
        std::size_t entries = 0;
        bool cut = false;  // entries were left out to stay within the budget
    };
    // The tree entries of `files` (each folder once, right before its first
    // file) as a compact JSON array taking at most `maxEncodedBytes` as a
    // packet value.
    static Tree buildTree(const std::vector<std::string>& files, std::size_t maxEncodedBytes);

    // The "file:tree_result" for `root`.
    boost::asio::awaitable<WSPacket> fileTree(std::string root, WSPacket request);
    // The "file:read_result" for the request's "file" beneath `root`.
    boost::asio::awaitable<WSPacket> fileRead(std::string root, WSPacket request);

    static WSPacket treeOutsideWorkspace(const WSPacket& request);
    static WSPacket readFailure(const WSPacket& request, std::string error);

private:
    boost::asio::any_io_executor blocking_;
    LogCallback log_;
};

}  // namespace bexil::workspace
