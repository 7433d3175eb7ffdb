/*
 * Exercises the keychain that keeps each item as a file, using real folders under a TempFolder.
 * The tests store, read and remove through FileKeychain, then look at the disk directly for modes,
 * leftover files and link targets. itemPath ties the two views together: it tells where an item
 * lives, so a test can plant a folder, link or pipe there before the keychain touches it. Failures
 * are compared by their full message through keychainError. The last test checks the choice of the
 * default folder against a made-up environment.
 */
#include "platform/linux/FileKeychain.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Uses lstat, so a link would report its own mode and not that of its target. The mask keeps the
// set-id and sticky bits too, so a stray one makes a comparison with 0700 or 0600 fail.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string text(const std::optional<Bytes>& data) { return data ? std::string(asText(*data)) : "<none>"; }

TEST(FileKeychainTest, StoresReadsReplacesAndRemovesItems) {
    TempFolder temp;
    FileKeychain keychain(temp / "keychain");
    EXPECT_FALSE(keychain.read("svc", "acct"));
    keychain.store("svc", "acct", asBytes("first"));
    keychain.store("svc", "other", asBytes("second"));
    keychain.store("svc", "acct", asBytes("replaced"));
    EXPECT_EQ(text(keychain.read("svc", "acct")), "replaced");
    EXPECT_EQ(text(keychain.read("svc", "other")), "second");
    EXPECT_TRUE(keychain.remove("svc", "acct"));
    // Removing what is already gone is an ordinary outcome, reported as false and not thrown.
    EXPECT_FALSE(keychain.remove("svc", "acct"));
    EXPECT_FALSE(keychain.read("svc", "acct"));
    // A new object on the same folder (a restart) finds what was stored.
    FileKeychain again(temp / "keychain");
    EXPECT_EQ(text(again.read("svc", "other")), "second");
}

TEST(FileKeychainTest, FolderIsPrivateAndItemsAreUserOnly) {
    TempFolder temp;
    auto folder = temp / "deep" / "keychain";
    // Reading and removing before anything was stored make no folder.
    FileKeychain fresh(folder);
    EXPECT_FALSE(fresh.read("svc", "acct"));
    EXPECT_FALSE(fresh.remove("svc", "acct"));
    EXPECT_FALSE(fs::exists(temp / "deep"));

    // Now the folder exists beforehand and is open to others. The read below finds no item, yet
    // must still tighten the folder from 0755 to 0700.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    FileKeychain keychain(folder);
    EXPECT_FALSE(keychain.read("svc", "acct"));
    EXPECT_EQ(modeOf(folder), 0700u);
    // With the umask cleared, nothing but store itself can limit the new file to 0600. The umask
    // belongs to the whole process, so it is put back straight after the store.
    auto old = ::umask(0);
    keychain.store("svc", "acct", asBytes("secret"));
    ::umask(old);
    EXPECT_EQ(modeOf(keychain.itemPath("svc", "acct")), 0600u);
    // Only the item is left behind: the temporary file was renamed over it.
    std::size_t files = 0;
    for (auto& entry : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(entry.path().extension(), ".item");
    }
    EXPECT_EQ(files, 1u);
}

TEST(FileKeychainTest, NamesNeverComeFromTheTextsThemselves) {
    TempFolder temp;
    FileKeychain keychain(temp / "keychain");
    // Texts that would cause trouble as file names: path separators, an embedded NUL (the length 8
    // keeps it and the four letters after it), 300 characters, and nothing at all. The pairs
    // "a_b", "c" and "a", "b_c" would both become "a_b_c" if simply joined with an underscore.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"../../escape", "acct"},
        {"svc", "/etc/passwd"},
        {"svc", std::string("nul\0byte", 8)},
        {"a_b", "c"},
        {"a", "b_c"},
        {std::string(300, 'x'), "long"},
        {"", ""},
    };
    // Equal paths collapse in the set, so its size matches the number of cases only when no two
    // pairs share a file.
    std::set<fs::path> paths;
    for (auto& [service, account] : cases) {
        auto path = keychain.itemPath(service, account);
        EXPECT_EQ(path.parent_path(), temp / "keychain");
        // Linux file systems commonly allow 255 bytes in a name, which the 300-character service
        // would exceed if used directly.
        EXPECT_LT(path.filename().string().size(), 255u);
        paths.insert(path);
        keychain.store(service, account, asBytes(service + "|" + account));
    }
    EXPECT_EQ(paths.size(), cases.size());
    // Reading waits until every pair is stored, so a later item that overwrote an earlier one
    // would show here.
    for (auto& [service, account] : cases) EXPECT_EQ(text(keychain.read(service, account)), service + "|" + account);
    EXPECT_FALSE(fs::exists(temp.path() / "escape"));
}

TEST(FileKeychainTest, ConcurrentWritersLeaveOneWholeValue) {
    TempFolder temp;
    FileKeychain keychain(temp / "keychain");
    std::vector<std::string> values;
    // Six values of 65536 bytes, each made of a single letter from a to f. A file mixed from two
    // writers, or cut short, equals none of them.
    for (char c = 'a'; c < 'a' + 6; ++c) values.push_back(std::string(64 * 1024, c));
    std::vector<std::thread> writers;
    // Each thread keeps a reference to its element, so values must not grow or go away before the
    // joins below.
    for (auto& v : values)
        writers.emplace_back([&keychain, &v] {
            for (int i = 0; i < 10; ++i) keychain.store("svc", "acct", asBytes(v));
        });
    for (auto& w : writers) w.join();
    auto stored = text(keychain.read("svc", "acct"));
    EXPECT_NE(std::find(values.begin(), values.end(), stored), values.end());
    std::size_t files = std::distance(fs::directory_iterator(temp / "keychain"), fs::directory_iterator());
    // Sixty stores to one item must leave one file, with no temporary ones beside it.
    EXPECT_EQ(files, 1u);
}

// The message of the KeychainError `operation` throws; fails the test when
// it throws nothing or something else.
template <class Operation>
std::string keychainError(Operation operation) {
    // KeychainError is caught ahead of the general clause, which would otherwise take it if it
    // derives from std::exception. The other paths record a failure and return an empty text, so
    // the caller's comparison with a real message fails as well.
    try {
        operation();
    } catch (const KeychainError& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a KeychainError: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no KeychainError";
    return {};
}

TEST(FileKeychainTest, AFolderThatIsNotOneOfThisUsersFoldersFailsEveryOperation) {
    TempFolder temp;
    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "link");
    { std::ofstream(temp / "file") << "not a folder"; }
    // The link leads to a real folder that this user has just made, so being a link is reason
    // enough to refuse it.
    for (auto folder : {temp / "link", temp / "file"}) {
        SCOPED_TRACE(folder);
        FileKeychain keychain(folder);
        auto expected = "The keychain folder " + folder.string() + " is not a folder of this user";
        EXPECT_EQ(keychainError([&] { keychain.read("svc", "acct"); }), expected);
        EXPECT_EQ(keychainError([&] { keychain.store("svc", "acct", asBytes("secret")); }), expected);
        EXPECT_EQ(keychainError([&] { keychain.remove("svc", "acct"); }), expected);
    }
    // A store that went through the link would have left an item here.
    EXPECT_TRUE(fs::is_empty(temp / "real"));
}

TEST(FileKeychainTest, AnItemThatIsNotAFileIsReportedAndLeftAlone) {
    TempFolder temp;
    FileKeychain keychain(temp / "keychain");
    keychain.store("svc", "other", asBytes("untouched"));
    auto item = keychain.itemPath("svc", "acct");
    // One kind of object to plant: make creates it at the item's path, and readError is the end of
    // the message expected after that path.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string readError;
    };
    // The lambdas capture by reference and run only in the loop below, by which time the file
    // "outside" has been written.
    const std::vector<Case> cases = {
        {"a folder with something in it",
         [&] {
             fs::create_directories(item / "inside");
             std::ofstream(item / "inside" / "note") << "keep me";
         },
         " is a folder, not a file"},
        {"a link to a file", [&] { fs::create_symlink(temp / "outside", item); }, " is a symbolic link, not a file"},
        {"a link to a folder", [&] { fs::create_symlink(temp.path(), item); }, " is a symbolic link, not a file"},
        {"a dangling link", [&] { fs::create_symlink(temp / "missing", item); }, " is a symbolic link, not a file"},
        // A pipe would block a plain read for ever.
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0); }, " is not a regular file"},
    };
    { std::ofstream(temp / "outside") << "outside"; }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case planted. For a link, remove_all deletes the link and not
        // its target, so "outside" and the temp folder survive. In the first round there is
        // nothing to delete.
        fs::remove_all(item);
        c.make();
        EXPECT_EQ(keychainError([&] { keychain.read("svc", "acct"); }),
                  "The keychain item " + item.string() + c.readError);
        // One unusable item must not keep the others from being read.
        EXPECT_EQ(text(keychain.read("svc", "other")), "untouched");
    }

    // A folder in the item's place is neither replaced nor removed, with
    // everything in it.
    fs::remove_all(item);
    fs::create_directories(item / "inside");
    { std::ofstream(item / "inside" / "note") << "keep me"; }
    auto folderError = "The keychain item " + item.string() + " is a folder, not a file";
    EXPECT_EQ(keychainError([&] { keychain.store("svc", "acct", asBytes("secret")); }), folderError);
    EXPECT_EQ(keychainError([&] { keychain.remove("svc", "acct"); }), folderError);
    EXPECT_TRUE(fs::exists(item / "inside" / "note"));
    // Nothing half-written is left beside it.
    std::size_t entries = std::distance(fs::directory_iterator(temp / "keychain"), fs::directory_iterator());
    // The two are the planted folder and the item of "other".
    EXPECT_EQ(entries, 2u);

    // Removing a link removes the link, never what it points at.
    fs::remove_all(item);
    fs::create_symlink(temp / "outside", item);
    EXPECT_TRUE(keychain.remove("svc", "acct"));
    // is_symlink examines the entry itself, so it would notice a remaining link whatever had
    // become of its target.
    EXPECT_FALSE(fs::is_symlink(item));
    EXPECT_TRUE(fs::exists(temp / "outside"));
}

TEST(FileKeychainTest, AnItemOthersCouldReadIsMadePrivateWhenRead) {
    TempFolder temp;
    FileKeychain keychain(temp / "keychain");
    keychain.store("svc", "acct", asBytes("secret"));
    auto item = keychain.itemPath("svc", "acct");
    // The modes 0400 and 0700 give nothing to other users, yet they too end at exactly 0600: a
    // read restores the one expected mode and does not merely take bits away.
    for (mode_t mode : {0644, 0666, 0400, 0700}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(item.c_str(), mode), 0);
        EXPECT_EQ(text(keychain.read("svc", "acct")), "secret");
        EXPECT_EQ(modeOf(item), 0600u);
    }
}

TEST(FileKeychainTest, ItemThatIsALinkIsNotFollowed) {
    TempFolder temp;
    FileKeychain keychain(temp / "keychain");
    // The link needs its parent folder, and constructing a keychain does not create it.
    fs::create_directories(keychain.folder());
    { std::ofstream(temp / "target") << "outside"; }
    fs::create_symlink(temp / "target", keychain.itemPath("svc", "acct"));
    EXPECT_THROW(keychain.read("svc", "acct"), KeychainError);
    // Storing replaces the link itself and leaves its target alone.
    keychain.store("svc", "acct", asBytes("inside"));
    EXPECT_EQ(text(keychain.read("svc", "acct")), "inside");
    std::ifstream in(temp / "target");
    std::string outside;
    in >> outside;
    EXPECT_EQ(outside, "outside");
}

TEST(FileKeychainTest, DefaultFolderFollowsTheDataHome) {
    // env holds the whole environment of a case; a name left out of it counts as unset.
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<fs::path> expected;
    };
    // An empty or relative XDG_DATA_HOME counts as unset, so "relative" with HOME=/home/u gives
    // the folder below /home/u/.local/share. With neither variable there is no default folder.
    std::vector<Case> cases = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, fs::path("/data/Bexil/keychain")},
        {{{"HOME", "/home/u"}}, fs::path("/home/u/.local/share/Bexil/keychain")},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, fs::path("/home/u/.local/share/Bexil/keychain")},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, fs::path("/home/u/.local/share/Bexil/keychain")},
        {{}, std::nullopt},
    };
    for (auto& c : cases) {
        // The lookup is passed in, so the process's real environment plays no part. It returns
        // nullopt for an unset name but an empty string for one set to nothing, and the two cases
        // take separate rows above.
        auto got = defaultKeychainFolder([&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace bexil
