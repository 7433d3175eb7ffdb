#pragma once

#include <filesystem>

namespace bexil {

// The four privacy permissions the daemon needs, each read without ever
// prompting the user. Each answer is what this machine lets us check.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;

    // The screen can be captured.
    virtual bool screenRecording() = 0;
    // Input can be delivered to other applications.
    virtual bool accessibility() = 0;
    // The browser can be controlled: its channel answered.
    virtual bool automation() = 0;
    // Protected files can be read.
    virtual bool fullDiskAccess() = 0;
};

// The files that only a process with full disk access may read.
struct ProtectedPaths {
    // Read one byte of it.
    std::filesystem::path privacyDatabase;
    // Else list this folder when it exists.
    std::filesystem::path protectedFolder;

    // The defaults below the user's home.
    static ProtectedPaths forHome(const std::filesystem::path& home);
};

// Granted when one byte of the privacy database reads, else when the
// protected folder exists and lists; never throws.
bool checkFullDiskAccess(const ProtectedPaths& paths);

}  // namespace bexil
