#include "platform/PermissionProbe.hpp"

#include <fstream>
#include <system_error>

namespace bexil {

ProtectedPaths ProtectedPaths::forHome(const std::filesystem::path& home) {
    return {"/Library/Application Support/com.apple.TCC/TCC.db", home / "Library" / "Safari"};
}

bool checkFullDiskAccess(const ProtectedPaths& paths) {
    {
        std::ifstream database(paths.privacyDatabase, std::ios::binary);
        char byte = 0;
        if (database && database.read(&byte, 1) && database.gcount() == 1) return true;
    }
    std::error_code ec;
    if (!std::filesystem::exists(paths.protectedFolder, ec)) return false;
    std::filesystem::directory_iterator listing(paths.protectedFolder, ec);
    return !ec;
}

}  // namespace bexil
