#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bexil::testing {

// A test bundle: the program at `folder`/bexil with an Info.plist beside it
// that names the backend, its key and the relay. A hard link names the
// program as a copy would, without copying a sanitizer build of several
// hundred megabytes.
inline std::filesystem::path writeTestBundle(const std::filesystem::path& folder, const std::string& program,
                                             const std::string& backendUrl, const std::string& anonKey,
                                             const std::string& relayUrl) {
    std::filesystem::create_directories(folder);
    auto executable = folder / "bexil";
    std::error_code linkError;
    std::filesystem::create_hard_link(program, executable, linkError);
    if (linkError) std::filesystem::copy_file(program, executable);
    std::ofstream(folder / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "\t<key>CFBundleIdentifier</key>\n\t<string>com.bexil.macos</string>\n"
        << "\t<key>BEXIL_SUPABASE_URL</key>\n\t<string>" << backendUrl << "</string>\n"
        << "\t<key>BEXIL_SUPABASE_ANON_KEY</key>\n\t<string>" << anonKey << "</string>\n"
        << "\t<key>BEXIL_RELAY_URL</key>\n\t<string>" << relayUrl << "</string>\n"
        << "</dict>\n</plist>\n";
    return executable;
}

}  // namespace bexil::testing
