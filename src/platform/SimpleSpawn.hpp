#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bexil {

// Starts a program with an argv vector, never through a shell, with the
// standard streams on /dev/null. The program is looked up on PATH when the
// first element holds no "/". With `ownSession` it leads a session of its
// own, apart from this process's terminal. Throws std::system_error when it
// cannot be started.
int spawnArgv(const std::vector<std::string>& argv, bool ownSession = false);

// Waits for a child started by spawnArgv; its exit status, or -1 when it
// died of a signal.
int waitForExit(int pid);

// Runs `argv` to its end on a thread of its own and hands the exit status
// (or -1, also when it could not start) to `done` on that thread.
void runDetached(std::vector<std::string> argv, std::function<void(int status)> done);

// The first executable named `name` in $PATH.
std::optional<std::filesystem::path> findOnPath(const std::string& name);

}  // namespace bexil
