#pragma once

#include <string>

namespace bexil {

// Where the tools the daemon runs live on this system, where that differs
// from the names callers use. One table, made in the composition root and
// overridden by tests.
struct ToolPaths {
    std::string lsof = "/usr/bin/lsof";
    std::string git = "/usr/bin/git";
    // Looks a program up by name in the child's PATH.
    std::string env = "/usr/bin/env";
    // The login shell used when SHELL names none that exists.
    std::string fallbackLoginShell = "/bin/zsh";
    // The Xcode tool runner (simctl, xcodebuild); absent on Linux unless a
    // stand-in is installed.
    std::string xcrun = "/usr/bin/xcrun";
    // The interactive shell that runs the Expo and Flutter command lines.
    std::string zsh = "/bin/zsh";
};

}  // namespace bexil
