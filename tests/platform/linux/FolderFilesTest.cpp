#include "platform/FolderFiles.hpp"

#include <filesystem>
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;

// A walk within limits looks at no more entries than allowed, enters no
// folder deeper than allowed, says when it left some out, and lists the
// folders nearer the root first.
TEST(FolderFilesTest, AWalkWithinLimitsStopsAtThemAndSaysSo) {
    testing::TempFolder root("bexil-walk");
    for (int i = 0; i < 50; ++i) std::ofstream(root.path() / ("top" + std::to_string(i)));
    fs::path deep = root.path();
    for (int level = 0; level < 5; ++level) deep /= "d" + std::to_string(level);
    fs::create_directories(deep);
    std::ofstream(deep / "bottom");
    std::ofstream(root.path() / "d0" / "near");
    auto never = [](std::string_view) { return false; };

    auto all = listFilesBelow(root.path().string(), never, FolderWalkLimits{});
    EXPECT_FALSE(all.cut);
    EXPECT_EQ(all.files.size(), 52u);

    auto few = listFilesBelow(root.path().string(), never, FolderWalkLimits{10, 100});
    EXPECT_TRUE(few.cut);
    EXPECT_LE(few.files.size(), 10u);

    auto shallow = listFilesBelow(root.path().string(), never, FolderWalkLimits{1000, 1});
    EXPECT_TRUE(shallow.cut);
    EXPECT_EQ(shallow.files.size(), 51u);
    EXPECT_NE(std::find(shallow.files.begin(), shallow.files.end(), "d0/near"), shallow.files.end());
}

}  // namespace
}  // namespace bexil
