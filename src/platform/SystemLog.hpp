#pragma once

#include <memory>
#include <string_view>

namespace bexil {

enum class LogLevel { debug, info, error, fault };

// One channel of the system log: the subsystem "com.bexil.macos" and a
// category. Messages are plain text and are never read as a format.
class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual void write(LogLevel level, std::string_view message) = 0;
};

// The platform's system log for `category`.
std::unique_ptr<SystemLog> makeSystemLog(std::string_view category);

}  // namespace bexil
