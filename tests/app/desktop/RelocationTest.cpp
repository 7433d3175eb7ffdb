/*
 * Tests the two halves of moving the application bundle: deciding from its path whether it should
 * move, and copying it over whatever is at the destination. The decision is tested on plain path
 * texts, the copy on real folders.
 */
#include "app/desktop/Relocation.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil::desktop {
namespace {

// Folder names match as whole components, so MyDownloads does not count as Downloads, while a
// deeper Downloads/Apps does. The media folders count at the root of the path only: /opt/media
// stays.
TEST(Relocation, MovesBundlesOnRemovableMediaOrInADownloadsFolder) {
    struct Case {
        const char* bundle;
        bool moves;
    };
    const Case cases[] = {
        {"/media/me/Bexil/Bexil.app", true},
        {"/run/media/me/USB/Bexil.app", true},
        {"/mnt/stick/Bexil.app", true},
        {"/home/me/Downloads/Bexil.app", true},
        {"/home/me/Downloads/Apps/Bexil.app", true},
        {"/home/me/MyDownloads/Bexil.app", false},
        {"/home/me/Applications/Bexil.app", false},
        {"/home/me/Desktop/Bexil.app", false},
        {"/opt/media/Bexil.app", false},
    };
    for (const auto& c : cases) {
        auto target = relocationTarget(c.bundle, "/home/me", "Bexil");
        EXPECT_EQ(target.has_value(), c.moves) << c.bundle;
        if (target) {
            EXPECT_EQ(*target, "/home/me/Applications/Bexil.app");
        }
    }
}

TEST(Relocation, ReplacesAnOlderCopy) {
    testing::TempFolder folder;
    auto source = folder / "Downloads" / "Bexil.app";
    std::filesystem::create_directories(source / "sub");
    std::ofstream(source / "bexil") << "new";
    auto destination = folder / "Applications" / "Bexil.app";
    std::filesystem::create_directories(destination);
    std::ofstream(destination / "stale") << "old";
    // The result is an optional error, so an empty one means success.
    EXPECT_FALSE(copyBundle(source, destination));
    EXPECT_TRUE(std::filesystem::exists(destination / "bexil"));
    EXPECT_TRUE(std::filesystem::exists(destination / "sub"));
    // The old bundle is replaced, not merged with the new one.
    EXPECT_FALSE(std::filesystem::exists(destination / "stale"));
    EXPECT_TRUE(copyBundle(folder / "missing.app", destination).has_value());
}

}  // namespace
}  // namespace bexil::desktop
