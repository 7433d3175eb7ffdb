#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bexil::desktop {

// An install step that failed; what() is the message the user sees.
class UpdateFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The update package: a gzip tarball holding a "<name>.app" bundle folder,
// with a detached signature by the maker's key. It is verified before it is
// unpacked, unpacked into a private folder, and installed by a script that
// runs once this process has quit.
class UpdatePackage {
public:
    static constexpr std::string_view kDownloadFailed = "Failed to download the update";
    static constexpr std::string_view kOpenFailed = "Failed to open the update package";
    static constexpr std::string_view kSignatureInvalid = "Update failed signature verification";
    static constexpr std::string_view kNoBundle = "Could not find Bexil.app in the update";
    static constexpr std::string_view kNotNewer = "The update is not newer than the installed version";

    struct Setup {
        // The running bundle folder, replaced by the install.
        std::filesystem::path appPath;
        // Where the private work folder is made.
        std::filesystem::path tempFolder = std::filesystem::temp_directory_path();
        // The maker's public key (PEM); empty refuses every package.
        std::string publicKeyPem;
        // The running version: the package's bundle must name a newer one.
        std::string runningVersion = "0.0.0";
        int processId = 0;
        std::filesystem::path tar = "/bin/tar";
        std::filesystem::path bash = "/bin/bash";
    };

    struct Prepared {
        // Private (0700) folder holding the package, the unpacked bundle and the script.
        std::filesystem::path workFolder;
        std::filesystem::path newApp;
    };

    // True only for a signature by that key over exactly these bytes.
    static bool verifySignature(std::string_view data, std::string_view signature, std::string_view publicKeyPem);
    // Waits for the process to end, moves the old bundle aside, copies the new
    // one in; a failed copy removes what was copied and restores the old
    // bundle. Then removes the work folder and starts the program again.
    static std::string installerScript(int processId, const std::filesystem::path& appPath,
                                       const std::filesystem::path& newApp, const std::filesystem::path& workFolder);

    // Verifies and unpacks the package, and checks that the bundle it holds
    // names a version newer than the running one (the version is read from
    // inside the signed bytes, so an old signed package cannot pass for a
    // new one); blocking. Throws UpdateFailure and leaves nothing behind on
    // failure.
    static Prepared prepare(const Setup& setup, const std::string& tarball, const std::string& signature);
    // Writes the installer script into the work folder and starts it in a
    // session of its own; throws UpdateFailure when it cannot.
    static void launchInstaller(const Setup& setup, const Prepared& prepared);
};

}  // namespace bexil::desktop
