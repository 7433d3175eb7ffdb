#include "platform/RegularFileReader.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;

struct Read {
    RegularFileRead status;
    std::string text;
};

Read readBeneath(const fs::path& folder, const std::string& relative) {
    Read read;
    read.status = readRegularFileBeneath(folder.string(), relative, [&](std::string_view chunk) {
        read.text.append(chunk);
        return true;
    });
    return read;
}

TEST(RegularFileReaderTest, OpensBeneathTheFolderWithoutFollowingAnyLink) {
    testing::TempFolder temp;
    auto workspace = temp / "workspace";
    fs::create_directories(workspace / "sub");
    std::ofstream(workspace / "sub" / "notes.txt") << "mine\n";
    std::ofstream(temp / "secret.txt") << "not yours\n";

    auto plain = readBeneath(workspace, "sub/notes.txt");
    EXPECT_EQ(plain.status, RegularFileRead::done);
    EXPECT_EQ(plain.text, "mine\n");

    // What a check made a moment earlier found to be a plain file or
    // folder is, by the time of the open, a link out of the workspace: the
    // open refuses it, whichever name on the path it is.
    fs::rename(workspace / "sub" / "notes.txt", workspace / "sub" / "was-notes.txt");
    fs::create_symlink(temp / "secret.txt", workspace / "sub" / "notes.txt");
    fs::rename(workspace / "sub", workspace / "was-sub");
    fs::create_symlink(temp.path(), workspace / "sub");
    fs::create_directories(workspace / "inner");
    fs::create_symlink(workspace / "was-sub" / "was-notes.txt", workspace / "inner" / "link.txt");
    for (const char* relative : {"sub/secret.txt", "was-sub/notes.txt", "inner/link.txt", "../secret.txt",
                                 "was-sub/../../secret.txt", "/etc/hostname"}) {
        auto read = readBeneath(workspace, relative);
        EXPECT_EQ(read.status, RegularFileRead::notBeneath) << relative;
        EXPECT_EQ(read.text, "") << relative;
    }
    EXPECT_EQ(readBeneath(workspace, "was-sub/was-notes.txt").text, "mine\n");
    EXPECT_EQ(readBeneath(workspace, "missing.txt").status, RegularFileRead::notFound);
    EXPECT_EQ(readBeneath(workspace, "inner").status, RegularFileRead::notRegular);
}

}  // namespace
}  // namespace bexil
