#include "platform/ExecutableFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace bexil {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace bexil
