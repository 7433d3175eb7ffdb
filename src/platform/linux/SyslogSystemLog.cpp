#include <syslog.h>

#include <mutex>
#include <string>

#include "platform/SystemLog.hpp"

namespace bexil {

namespace {

class SyslogSystemLog final : public SystemLog {
public:
    explicit SyslogSystemLog(std::string_view category) : prefix_("[" + std::string(category) + "] ") {
        static std::once_flag once;
        std::call_once(once, [] { ::openlog("com.bexil.macos", LOG_PID, LOG_USER); });
    }

    void write(LogLevel level, std::string_view message) override {
        int priority = LOG_INFO;
        switch (level) {
        case LogLevel::debug: priority = LOG_DEBUG; break;
        case LogLevel::info: priority = LOG_INFO; break;
        case LogLevel::error: priority = LOG_ERR; break;
        case LogLevel::fault: priority = LOG_CRIT; break;
        }
        std::string line = prefix_;
        line.append(message);
        ::syslog(priority, "%s", line.c_str());
    }

private:
    std::string prefix_;
};

}  // namespace

std::unique_ptr<SystemLog> makeSystemLog(std::string_view category) {
    return std::make_unique<SyslogSystemLog>(category);
}

}  // namespace bexil
