#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/SystemLog.hpp"

namespace bexil::testing {

// Keeps every system-log line for the test to read.
class RecordingSystemLog final : public SystemLog {
public:
    struct Line {
        LogLevel level;
        std::string message;
    };

    void write(LogLevel level, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(message)});
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.message);
        return out;
    }

    bool contains(std::string_view text) const {
        for (auto& l : lines())
            if (l.message.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace bexil::testing
