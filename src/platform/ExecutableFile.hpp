#pragma once

#include <string>

namespace bexil {

// True when `path`, with symbolic links resolved, is a regular file this
// process may execute.
bool isExecutableFile(const std::string& path);

}  // namespace bexil
