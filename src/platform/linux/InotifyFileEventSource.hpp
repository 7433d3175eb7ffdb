#pragma once

#include "platform/FileEventSource.hpp"

namespace bexil {

// File events from inotify: one watch per folder, added for subfolders as
// they appear; files already inside a new subfolder are reported as created.
class InotifyFileEventSource final : public FileEventSource {
public:
    explicit InotifyFileEventSource(Clock& clock);

    std::unique_ptr<FileEventStream> watch(const std::string& folder, Clock::Duration latency,
                                           boost::asio::any_io_executor executor, BatchHandler onBatch,
                                           SkipFolder skip = {}) override;

private:
    Clock& clock_;
};

}  // namespace bexil
