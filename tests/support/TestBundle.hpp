#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bexil::testing {

// The program at `folder`/bexil with its sudo helper, and the windowed
// program where one is built beside it. A hard link names a program as a
// copy would, without copying a sanitizer build of several hundred
// megabytes.
inline std::filesystem::path linkBundlePrograms(const std::filesystem::path& program,
                                                const std::filesystem::path& folder) {
    auto link = [&](const std::filesystem::path& source, const char* name) {
        std::error_code linkError;
        std::filesystem::create_hard_link(source, folder / name, linkError);
        if (linkError) std::filesystem::copy_file(source, folder / name);
    };
    link(program, "bexil");
    auto askpass = program.parent_path() / "bexil-askpass";
    if (std::filesystem::exists(askpass)) link(askpass, "bexil-askpass");
    auto windowed = program.parent_path() / "bexil-desktop";
    if (std::filesystem::exists(windowed)) link(windowed, "bexil-desktop");
    return folder / "bexil";
}

// A test bundle: the programs with an Info.plist beside them that names
// the backend, its key and the relay.
inline std::filesystem::path writeTestBundle(const std::filesystem::path& folder, const std::string& program,
                                             const std::string& backendUrl, const std::string& anonKey,
                                             const std::string& relayUrl) {
    std::filesystem::create_directories(folder);
    auto executable = linkBundlePrograms(program, folder);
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
