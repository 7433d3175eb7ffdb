#include "platform/linux/FileKeychain.hpp"

#include <sys/stat.h>

#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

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
    EXPECT_FALSE(keychain.remove("svc", "acct"));
    EXPECT_FALSE(keychain.read("svc", "acct"));
    // A new object on the same folder (a restart) finds what was stored.
    FileKeychain again(temp / "keychain");
    EXPECT_EQ(text(again.read("svc", "other")), "second");
}

TEST(FileKeychainTest, FolderIsPrivateAndItemsAreUserOnly) {
    TempFolder temp;
    auto folder = temp / "deep" / "keychain";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    FileKeychain keychain(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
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
    std::vector<std::pair<std::string, std::string>> cases = {
        {"../../escape", "acct"},
        {"svc", "/etc/passwd"},
        {"svc", std::string("nul\0byte", 8)},
        {"a_b", "c"},
        {"a", "b_c"},
        {std::string(300, 'x'), "long"},
        {"", ""},
    };
    std::set<fs::path> paths;
    for (auto& [service, account] : cases) {
        auto path = keychain.itemPath(service, account);
        EXPECT_EQ(path.parent_path(), temp / "keychain");
        EXPECT_LT(path.filename().string().size(), 255u);
        paths.insert(path);
        keychain.store(service, account, asBytes(service + "|" + account));
    }
    EXPECT_EQ(paths.size(), cases.size());
    for (auto& [service, account] : cases) EXPECT_EQ(text(keychain.read(service, account)), service + "|" + account);
    EXPECT_FALSE(fs::exists(temp.path() / "escape"));
}

TEST(FileKeychainTest, ConcurrentWritersLeaveOneWholeValue) {
    TempFolder temp;
    FileKeychain keychain(temp / "keychain");
    std::vector<std::string> values;
    for (char c = 'a'; c < 'a' + 6; ++c) values.push_back(std::string(64 * 1024, c));
    std::vector<std::thread> writers;
    for (auto& v : values)
        writers.emplace_back([&keychain, &v] {
            for (int i = 0; i < 10; ++i) keychain.store("svc", "acct", asBytes(v));
        });
    for (auto& w : writers) w.join();
    auto stored = text(keychain.read("svc", "acct"));
    EXPECT_NE(std::find(values.begin(), values.end(), stored), values.end());
    std::size_t files = std::distance(fs::directory_iterator(temp / "keychain"), fs::directory_iterator());
    EXPECT_EQ(files, 1u);
}

TEST(FileKeychainTest, RefusesAFolderThatIsALink) {
    TempFolder temp;
    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "link");
    EXPECT_THROW(FileKeychain(temp / "link"), KeychainError);
}

TEST(FileKeychainTest, ItemThatIsALinkIsNotFollowed) {
    TempFolder temp;
    FileKeychain keychain(temp / "keychain");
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
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<fs::path> expected;
    };
    std::vector<Case> cases = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, fs::path("/data/Bexil/keychain")},
        {{{"HOME", "/home/u"}}, fs::path("/home/u/.local/share/Bexil/keychain")},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, fs::path("/home/u/.local/share/Bexil/keychain")},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, fs::path("/home/u/.local/share/Bexil/keychain")},
        {{}, std::nullopt},
    };
    for (auto& c : cases) {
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
