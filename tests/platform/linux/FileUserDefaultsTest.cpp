/*
 * Checks a store of typed settings kept in one JSON file. Most tests write through one
 * FileUserDefaults and read through a second on the same path, which shows what reached the disk
 * and not just what the first holds in memory. Others plant damaged or odd files beforehand, or
 * block the file's place so that writing fails. The fixture gives each test its own folder, and
 * the settings path lies two levels below it, in folders that do not exist yet. The path rules are
 * tested apart, without the fixture.
 */
#include "platform/linux/FileUserDefaults.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bexil {
namespace {

namespace fs = std::filesystem;

class FileUserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers keep test processes running at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("bexil-defaults-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
        file_ = root_ / "config" / "Bexil" / "defaults.json";
    }
    void TearDown() override {
        std::error_code ec;
        // Gives the owner full access to the root first, as remove_all needs it to delete the
        // entries. The error code keeps a failed cleanup from throwing.
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // st starts zeroed, so a path that cannot be examined gives 0, which matches none of the
    // expected modes.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path root_;
    fs::path file_;
};

TEST_F(FileUserDefaultsTest, ValuesSurviveANewInstanceWithTheirKinds) {
    const Bytes bytes{0x00, 0xFF, 0x10, 'x'};
    {
        FileUserDefaults defaults(file_);
        // Opening the store writes nothing; the file appears with the first set value.
        EXPECT_FALSE(fs::exists(file_));
        defaults.setData("blob", bytes);
        defaults.setString("text", "hello \"world\"\n");
        // A string that resembles encoded data must come back as a string, and data() must refuse
        // it below.
        defaults.setString("looksLikeData", "AP8QeA==");
        defaults.setBoolean("flag", true);
        defaults.setInteger("count", -42);
        // INT64_MAX would not survive a detour through a double, which rounds it up to 2^63.
        defaults.setInteger("big", INT64_MAX);
        EXPECT_TRUE(defaults.lastWriteSucceeded());
    }
    FileUserDefaults reread(file_);
    EXPECT_EQ(reread.data("blob"), bytes);
    EXPECT_EQ(reread.string("text"), "hello \"world\"\n");
    EXPECT_EQ(reread.string("looksLikeData"), "AP8QeA==");
    EXPECT_FALSE(reread.data("looksLikeData"));
    EXPECT_EQ(reread.boolean("flag"), true);
    // Kinds are not converted: a stored true is not also the integer 1.
    EXPECT_FALSE(reread.integer("flag"));
    EXPECT_EQ(reread.integer("count"), -42);
    EXPECT_EQ(reread.integer("big"), INT64_MAX);
    EXPECT_FALSE(reread.string("blob"));
    EXPECT_FALSE(reread.contains("missing"));

    reread.remove("blob");
    // Fresh instances read the file while reread is still alive, so the removal must already have
    // been written and not wait for a destructor.
    EXPECT_FALSE(FileUserDefaults(file_).contains("blob"));
    EXPECT_TRUE(FileUserDefaults(file_).contains("count"));
}

TEST_F(FileUserDefaultsTest, FolderIsPrivateFileIsOwnerOnlyAndNoTempFilesRemain) {
    FileUserDefaults defaults(file_);
    defaults.setString("a", "1");
    defaults.setString("a", "2");
    EXPECT_EQ(mode(file_.parent_path()), 0700u);
    // The outer "config" folder is created by the store as well, and must be just as private.
    EXPECT_EQ(mode(file_.parent_path().parent_path()), 0700u);
    EXPECT_EQ(mode(file_), 0600u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file_.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    auto stored = boost::json::parse(read(file_));
    EXPECT_EQ(stored.at("a"), "2");
}

TEST_F(FileUserDefaultsTest, CorruptFileReadsEmptyAndStaysUntilTheNextWrite) {
    // The first and third texts are not JSON. The other two are, but their top level is no object,
    // so they hold no settings either.
    for (std::string_view corrupt : {"{not json", "[1,2]", "", "\"text\""}) {
        SCOPED_TRACE(std::string(corrupt));
        write(file_, corrupt);
        FileUserDefaults defaults(file_);
        EXPECT_FALSE(defaults.contains("a"));
        // Removing a key that is not there must not trigger a write, which would replace the
        // damaged text.
        defaults.remove("a");
        EXPECT_EQ(read(file_), corrupt);
        defaults.setBoolean("a", false);
        EXPECT_EQ(FileUserDefaults(file_).boolean("a"), false);
    }
}

TEST_F(FileUserDefaultsTest, EntriesOfUnknownShapeAreSkipped) {
    // Data is an object with "data" as its only key, so the extra "x" rules out "twoKeys", and
    // "***" cannot be decoded. The number 1.5 is no integer. One bad entry does not cost the good
    // ones beside it.
    write(file_, R"({"ok":"yes","num":1.5,"nul":null,"arr":[1],"badData":{"data":"***"},)"
                 R"("twoKeys":{"data":"AA==","x":1},"bytes":{"data":"AA=="}})");
    FileUserDefaults defaults(file_);
    EXPECT_EQ(defaults.string("ok"), "yes");
    EXPECT_EQ(defaults.data("bytes"), Bytes{0});
    for (auto key : {"num", "nul", "arr", "badData", "twoKeys"}) EXPECT_FALSE(defaults.contains(key)) << key;
}

TEST_F(FileUserDefaultsTest, FailedWriteKeepsTheValueAndCatchesUpLater) {
    // A non-empty folder where the file belongs makes the rename fail, even
    // for a user that ignores permissions.
    write(file_ / "blocker", "x");
    FileUserDefaults defaults(file_);
    defaults.setString("a", "1");
    EXPECT_FALSE(defaults.lastWriteSucceeded());
    // The value stays available in memory although it could not be saved.
    EXPECT_EQ(defaults.string("a"), "1");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file_.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "the temp file is removed";

    fs::remove_all(file_);
    // Setting the value it already holds must still write, because the last write failed. Skipping
    // it as unchanged would leave the file missing.
    defaults.setString("a", "1");
    EXPECT_TRUE(defaults.lastWriteSucceeded());
    EXPECT_EQ(FileUserDefaults(file_).string("a"), "1");
}

TEST(UserDefaultsPathTest, FollowsTheXdgRules) {
    struct Case {
        std::optional<std::string_view> xdg, home;
        fs::path expected;
    };
    // An empty or relative XDG value is ignored in favour of .config below the home folder.
    const std::vector<Case> cases{
        {"/x/conf", "/home/u", "/x/conf/Bexil/defaults.json"},
        {std::nullopt, "/home/u", "/home/u/.config/Bexil/defaults.json"},
        {"", "/home/u", "/home/u/.config/Bexil/defaults.json"},
        {"relative/conf", "/home/u", "/home/u/.config/Bexil/defaults.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(userDefaultsPath(c.xdg, c.home), c.expected);
    // With neither variable set, just the file name and an absolute path are required; the folder
    // is left open.
    auto fallback = userDefaultsPath(std::nullopt, std::nullopt);
    EXPECT_EQ(fallback.filename(), "defaults.json");
    EXPECT_TRUE(fallback.is_absolute());
}

}  // namespace
}  // namespace bexil
