#include "platform/ThisProcess.hpp"

#include <unistd.h>

namespace bexil {

int thisProcessId() { return static_cast<int>(::getpid()); }

void replaceThisProcess(const std::filesystem::path& program, char** argv) { ::execv(program.c_str(), argv); }

}  // namespace bexil
