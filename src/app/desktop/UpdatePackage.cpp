/*
 * Checks a downloaded package, unpacks it into a private work folder, and starts a shell script
 * that swaps the application once it has exited. prepare must succeed first: its Prepared names
 * the folder and the new bundle that launchInstaller builds the script from. Failures reach the
 * caller as UpdateFailure with a message to show. The work folder is removed by prepare when it
 * fails after creating it, and by the script at the end of an install.
 */
#include "app/desktop/UpdatePackage.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/desktop/UpdateChecker.hpp"
#include "platform/ExecutableFile.hpp"
#include "platform/MainBundle.hpp"
#include "platform/PathStatus.hpp"
#include "platform/SimpleSpawn.hpp"
#include "shared/util/ShellQuoting.hpp"

namespace bexil::desktop {
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& bytes, unsigned mode) {
    if (!writeNewFile(path.string(), bytes, mode)) throw UpdateFailure(std::string(UpdatePackage::kOpenFailed));
}

// The first bundle folder at the top level, by name; hidden entries skipped.
std::optional<fs::path> findAppBundle(const fs::path& folder) {
    std::vector<fs::path> bundles;
    for (auto& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(".") || entry.path().extension() != ".app") continue;
        bundles.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the choice the same each time.
    std::sort(bundles.begin(), bundles.end());
    if (bundles.empty()) return std::nullopt;
    return bundles.front();
}

bool isProgramBundle(const fs::path& bundle) {
    std::error_code ec;
    auto program = bundle / "bexil";
    // symlink_status does not follow links, so a bundle or program that is only a link is refused.
    return fs::is_directory(fs::symlink_status(bundle, ec)) && fs::is_regular_file(fs::symlink_status(program, ec)) &&
           isExecutableFile(program.string());
}

}  // namespace

bool UpdatePackage::verifySignature(std::string_view data, std::string_view signature, std::string_view publicKeyPem) {
    // Without a configured key no package passes.
    if (publicKeyPem.empty() || signature.empty()) return false;
    // The BIO reads the key text in place, so publicKeyPem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), &BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 signs the message itself; RSA and ECDSA keys sign its SHA-256.
    bool oneShot = EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519;
    if (EVP_DigestVerifyInit(context.get(), nullptr, oneShot ? nullptr : EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    // Only 1 means a match; a mismatch gives 0 and other errors may be negative, so a plain truth
    // test would not do.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// The script waits for the process, sets the old bundle aside, copies the new one in, and puts the
// old one back if the copy fails. Paths are quoted, so spaces in them do no harm.
std::string UpdatePackage::installerScript(int processId, const fs::path& appPath, const fs::path& newApp,
                                           const fs::path& workFolder) {
    auto app = shellQuoted(appPath.string());
    auto backup = shellQuoted(appPath.string() + ".update-backup");
    auto pid = std::to_string(processId);
    std::string s;
    s += "#!/bin/bash\n";
    // kill -0 sends no signal; it only tells whether the process still exists.
    s += "while kill -0 " + pid + " 2>/dev/null; do\n    sleep 0.2\ndone\nsleep 0.5\n";
    // A leftover backup goes first, because mv would otherwise put the bundle inside that folder.
    s += "if [ -d " + app + " ]; then\n    rm -rf " + backup + "\n    mv " + app + " " + backup + "\nfi\n";
    s += "if cp -R " + shellQuoted(newApp.string()) + " " + app + "; then\n    rm -rf " + backup + "\nelse\n";
    s += "    rm -rf " + app + "\n    if [ -d " + backup + " ]; then\n        mv " + backup + " " + app +
         "\n    fi\nfi\n";
    // The script lies in this folder and deletes itself too; bash goes on reading from the file it
    // has open.
    s += "rm -rf " + shellQuoted(workFolder.string()) + " 2>/dev/null || true\n";
    // Comes last because exec replaces the shell. After a failed copy it starts the restored
    // bundle.
    s += "exec " + shellQuoted((appPath / "bexil").string()) + " </dev/null >/dev/null 2>&1";
    return s;
}

UpdatePackage::Prepared UpdatePackage::prepare(const Setup& setup, const std::string& tarball,
                                               const std::string& signature) {
    // Nothing of the package touches the disk before its signature holds.
    if (!verifySignature(tarball, signature, setup.publicKeyPem)) throw UpdateFailure(std::string(kSignatureInvalid));
    auto workFolder = makePrivateFolder(setup.tempFolder.string(), "bexil-update-");
    if (!workFolder) throw UpdateFailure(std::string(kOpenFailed));
    Prepared prepared{*workFolder, {}};
    try {
        auto archive = prepared.workFolder / "package.tar.gz";
        writeFile(archive, tarball, 0600);
        auto unpacked = prepared.workFolder / "unpacked";
        fs::create_directory(unpacked);
        // The two options make the files belong to the current user and apply the umask, whatever
        // owners and modes the archive records.
        int pid = spawnArgv({setup.tar.string(), "-xzf", archive.string(), "-C", unpacked.string(), "--no-same-owner",
                             "--no-same-permissions"});
        if (waitForExit(pid) != 0) throw UpdateFailure(std::string(kOpenFailed));
        auto bundle = findAppBundle(unpacked);
        if (!bundle || !isProgramBundle(*bundle)) throw UpdateFailure(std::string(kNoBundle));
        auto info = MainBundle::readInfoDictionary(*bundle);
        auto version = info ? info->text("CFBundleShortVersionString") : std::nullopt;
        // The version is read from the signed bundle, not from the feed, so an old package with a
        // valid signature cannot replace a newer application.
        if (!version || !UpdateChecker::isNewer(*version, setup.runningVersion))
            throw UpdateFailure(std::string(kNotNewer));
        prepared.newApp = *bundle;
        return prepared;
    } catch (const UpdateFailure&) {
        // With an error code remove_all does not throw, so the original failure is the one that
        // reaches the caller.
        std::error_code ec;
        fs::remove_all(prepared.workFolder, ec);
        throw;
    } catch (const std::exception&) {
        std::error_code ec;
        fs::remove_all(prepared.workFolder, ec);
        // Errors from the filesystem or from starting tar become the one failure type the caller
        // catches.
        throw UpdateFailure(std::string(kOpenFailed));
    }
}

void UpdatePackage::launchInstaller(const Setup& setup, const Prepared& prepared) {
    auto script = prepared.workFolder / "install.sh";
    writeFile(script, installerScript(setup.processId, setup.appPath, prepared.newApp, prepared.workFolder), 0700);
    // A session of its own: the script outlives this process and its terminal.
    try {
        spawnArgv({setup.bash.string(), script.string()}, true);
    } catch (const std::system_error&) {
        throw UpdateFailure("Could not start the installer");
    }
}

}  // namespace bexil::desktop
