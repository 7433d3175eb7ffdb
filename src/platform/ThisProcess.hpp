#pragma once

#include <filesystem>

namespace bexil {

int thisProcessId();

// Keeps this process's memory (tokens, keys, a cached password) out of core
// files and out of reach of the user's other processes: no core file, not
// dumpable, no debugger attach. Programs it starts are dumpable again. False
// when either could not be set.
bool keepMemoryPrivate();

// Replaces this process's program with `program`, given `argv`; returns only
// when that fails.
void replaceThisProcess(const std::filesystem::path& program, char** argv);

}  // namespace bexil
