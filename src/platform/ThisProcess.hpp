#pragma once

#include <filesystem>

namespace bexil {

int thisProcessId();

// Replaces this process's program with `program`, given `argv`; returns only
// when that fails.
void replaceThisProcess(const std::filesystem::path& program, char** argv);

}  // namespace bexil
