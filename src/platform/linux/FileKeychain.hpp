#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Keychain.hpp"

namespace bexil {

// Keychain items as files: one file per item in a folder only the user can
// enter (0700), each file readable by the user alone (0600). A write goes
// to a temporary file that is synced and then renamed over the item, so a
// crash leaves either the old or the new item, never a torn one.
//
// Every operation checks the folder and the item first and fails with a
// KeychainError that names the path; an item that is not a plain file (a
// folder, a symbolic link, a pipe) is never read, followed or removed.
class FileKeychain final : public Keychain {
public:
    // Touches nothing: the first store makes the folder (and its parents).
    explicit FileKeychain(std::filesystem::path folder);

    std::optional<Bytes> read(std::string_view service, std::string_view account) override;
    void store(std::string_view service, std::string_view account, ByteView data) override;
    bool remove(std::string_view service, std::string_view account) override;
    std::vector<Bytes> leftovers(std::string_view service, std::string_view account) override;
    void discardLeftovers(std::string_view service, std::string_view account) override;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    // The file that holds an item; its name is derived from service and
    // account, never taken from them.
    std::filesystem::path itemPath(std::string_view service, std::string_view account) const;

private:
    // False when the folder does not exist and `create` is false.
    bool checkFolder(bool create) const;
    // The item's unfinished temporary files, newest first.
    std::vector<std::filesystem::path> leftoverPaths(std::string_view service, std::string_view account) const;

    std::filesystem::path folder_;
};

// "$XDG_DATA_HOME/Bexil/keychain", else "$HOME/.local/share/Bexil/keychain";
// nothing when neither variable gives an absolute path. `getenv` is
// injectable for tests.
std::optional<std::filesystem::path> defaultKeychainFolder(
    const std::function<std::optional<std::string>(const char*)>& getenv = {});

}  // namespace bexil
