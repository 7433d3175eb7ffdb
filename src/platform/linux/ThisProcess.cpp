#include "platform/ThisProcess.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace bexil {

int thisProcessId() { return static_cast<int>(::getpid()); }

bool keepMemoryPrivate() {
    // The soft limit alone: the shells it starts inherit it and may raise it
    // again for their own programs.
    bool limited = false;
    struct rlimit core {};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        limited = ::setrlimit(RLIMIT_CORE, &core) == 0;
    }
    bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limited && undumpable;
}

void replaceThisProcess(const std::filesystem::path& program, char** argv) { ::execv(program.c_str(), argv); }

}  // namespace bexil
