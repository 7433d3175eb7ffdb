#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace bexil::testing {

// Runs `check` in a forked child, so whatever it changes of the process
// (limits, flags) leaves the test program as it was: the child's exit
// status, 0 when the check held, -1 when the child did not exit.
inline int statusInChild(const std::function<bool()>& check) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(check() ? 0 : 1);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace bexil::testing
