#include "platform/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/linux/FileKeychain.hpp"
#include "platform/linux/FileUserDefaults.hpp"
#include "support/InChild.hpp"
#include "support/OrdinaryUser.hpp"
#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool leavesNoTemporary(const fs::path& folder) {
    for (auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".tmp-", 0) == 0) return false;
    return true;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A disk that fills while a file is written: the file-size limit refuses
// every byte past `limit` with EFBIG instead of a signal.
bool withDiskFullPast(rlim_t limit, const std::function<bool()>& write) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap{limit, limit};
    return ::setrlimit(RLIMIT_FSIZE, &cap) == 0 && write();
}

TEST(AtomicFileTest, WritesTheWholeFileWithItsModeAndLeavesNoTemporary) {
    TempFolder temp;
    auto file = fs::path(temp.path()) / "kept";
    ::umask(077);
    ASSERT_FALSE(writeFileAtomically(file, asBytes("first"), 0644));
    EXPECT_EQ(contentOf(file), "first");
    EXPECT_EQ(modeOf(file), 0644u);
    ASSERT_FALSE(writeFileAtomically(file, asBytes("second, longer"), 0600));
    EXPECT_EQ(contentOf(file), "second, longer");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_TRUE(leavesNoTemporary(temp.path()));

    // A link in the file's place is replaced, not written through.
    auto target = fs::path(temp.path()) / "target";
    std::ofstream(target) << "theirs";
    auto link = fs::path(temp.path()) / "link";
    fs::create_symlink(target, link);
    ASSERT_FALSE(writeFileAtomically(link, asBytes("ours"), 0600));
    EXPECT_EQ(contentOf(target), "theirs");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(contentOf(link), "ours");
}

// The mode is the one asked for, whatever the umask, so another account on
// the machine reads a private file in an open folder no more than a public one
// is kept from it.
TEST(AtomicFileTest, AnotherAccountCannotReadAPrivateFileInAnOpenFolder) {
    testing::OrdinaryUser neighbour("bexilfile");
    if (!neighbour.ready()) GTEST_SKIP() << "needs root to make a throwaway account";
    TempFolder temp;
    fs::path folder = temp.path();
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    auto old = ::umask(0);
    ASSERT_FALSE(writeFileAtomically(folder / "secret", asBytes("key"), 0600));
    ASSERT_FALSE(writeFileAtomically(folder / "public", asBytes("certificate"), 0644));
    ::umask(old);
    EXPECT_EQ(testing::statusInChild([&] {
                  if (!neighbour.become()) return false;
                  bool secretRefused = ::open((folder / "secret").c_str(), O_RDONLY) < 0 && errno == EACCES;
                  int publicFd = ::open((folder / "public").c_str(), O_RDONLY);
                  // Nor may the neighbour put a file of its own where ours go.
                  bool cannotReplace = writeFileAtomically(folder / "secret", asBytes("theirs"), 0600).has_value();
                  return secretRefused && publicFd >= 0 && cannotReplace;
              }),
              0);
    EXPECT_EQ(contentOf(folder / "secret"), "key");
}

// Every kept file of the program goes through the one writer: a disk that
// fills during the write leaves each old file whole and no temporary behind.
TEST(AtomicFileTest, AFullDiskLeavesEveryKeptFileAsItWas) {
    const std::string big(64 * 1024, 'x');
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> writeSmall;
        std::function<bool(const fs::path& folder)> writeBig;  // true when the write reported success
        fs::path file;                                         // relative to the folder
    };
    const std::vector<Case> cases = {
        {"helper", [](const fs::path& f) { ASSERT_FALSE(writeFileAtomically(f / "kept", asBytes("old"), 0600)); },
         [&](const fs::path& f) { return !writeFileAtomically(f / "kept", asBytes(big), 0600); }, "kept"},
        {"keychain item",
         [](const fs::path& f) { FileKeychain(f / "keychain").store("service", "account", asBytes("old")); },
         [&](const fs::path& f) {
             try {
                 FileKeychain(f / "keychain").store("service", "account", asBytes(big));
                 return true;
             } catch (const KeychainError&) {
                 return false;
             }
         },
         FileKeychain("keychain").itemPath("service", "account")},
        {"settings", [](const fs::path& f) { FileUserDefaults(f / "settings.json").setString("key", "old"); },
         [&](const fs::path& f) {
             FileUserDefaults settings(f / "settings.json");
             settings.setString("key", big);
             return contentOf(f / "settings.json").find(big) != std::string::npos;
         },
         "settings.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        fs::path folder = temp.path();
        c.writeSmall(folder);
        auto before = contentOf(folder / c.file);
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(testing::statusInChild([&] { return !withDiskFullPast(4096, [&] { return c.writeBig(folder); }); }),
                  0);
        EXPECT_EQ(contentOf(folder / c.file), before);
        EXPECT_TRUE(leavesNoTemporary((folder / c.file).parent_path()));
    }
}

}  // namespace
}  // namespace bexil
