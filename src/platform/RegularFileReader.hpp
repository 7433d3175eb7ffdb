#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bexil {

enum class RegularFileRead {
    done,        // read to its end, or the sink asked to stop
    notFound,    // nothing exists at the path
    notRegular,  // a folder, FIFO, socket or device
    unreadable,  // no permission, or a read error
    notBeneath,  // a link, or a way out of the folder, on the path
};

// Reads the regular file at `path` (symbolic links followed) in chunks of at
// most `chunkBytes`, handing each to `sink` until the end or until `sink`
// returns false. Opening never waits on a FIFO or device: anything but a
// regular file is refused before a byte is read.
RegularFileRead readRegularFile(const std::string& path, const std::function<bool(std::string_view chunk)>& sink,
                                std::size_t chunkBytes = 256 * 1024);

// Reads `relative` (a path below `folder`) as readRegularFile does, but
// opens it beneath `folder` without following any link on the way, the
// file itself included, and without leaving the folder through "..": a
// link swapped in after the path was checked is refused, not followed.
RegularFileRead readRegularFileBeneath(const std::string& folder, const std::string& relative,
                                       const std::function<bool(std::string_view chunk)>& sink,
                                       std::size_t chunkBytes = 256 * 1024);

}  // namespace bexil
