#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/Clock.hpp"

namespace bexil {

// One change below a watched folder: the full path and what happened.
struct FileEvent {
    std::string path;
    std::uint32_t flags = 0;
};

// The flag bits of a file event, with the values the Parts' file-system
// events use.
namespace FileEventFlag {
inline constexpr std::uint32_t itemCreated = 0x100;
inline constexpr std::uint32_t itemRemoved = 0x200;
inline constexpr std::uint32_t itemInodeMetaMod = 0x400;
inline constexpr std::uint32_t itemRenamed = 0x800;
inline constexpr std::uint32_t itemModified = 0x1000;
inline constexpr std::uint32_t itemIsFile = 0x10000;
inline constexpr std::uint32_t itemIsDir = 0x20000;
}  // namespace FileEventFlag

// A running watch; destroying it ends the watch, and no batch is delivered
// once the destructor has returned.
class FileEventStream {
public:
    virtual ~FileEventStream() = default;
};

// Per-file change events for a folder and everything below it, new
// subfolders included, delivered in batches `latency` after the first event
// of a batch; events of one path within a batch are merged.
class FileEventSource {
public:
    using BatchHandler = std::function<void(std::vector<FileEvent> batch)>;
    // Subfolders (by name) whose events nobody wants; they are not watched.
    using SkipFolder = std::function<bool(std::string_view name)>;

    virtual ~FileEventSource() = default;

    // Nothing when the folder cannot be watched. Batches are delivered on a
    // strand of `executor`.
    virtual std::unique_ptr<FileEventStream> watch(const std::string& folder, Clock::Duration latency,
                                                   boost::asio::any_io_executor executor, BatchHandler onBatch,
                                                   SkipFolder skip = {}) = 0;
};

}  // namespace bexil
