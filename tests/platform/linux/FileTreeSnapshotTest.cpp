/*
 * Holds an incremental FileTreeSnapshot to the result of walkFileTree, which looks at the tree
 * afresh each time. Both are turned into the same set of path, size and modification time, so a
 * comparison covers contents and not the order of reporting. One snapshot object lives through a
 * whole test while files and folders change under it. Anything it remembers wrongly from an
 * earlier scan then shows up as a difference.
 */
#include "platform/FileTreeSnapshot.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

using Seen = std::set<std::tuple<std::string, std::int64_t, Timestamp>>;

// The path is copied into a string because the set outlives the callback that received the entry.
Seen scanned(FileTreeSnapshot& tree) {
    Seen seen;
    tree.scan([&](const FileTreeEntry& e) { seen.emplace(std::string(e.path), e.size, e.modified); });
    return seen;
}

// Takes the same filter as the snapshot under test; with different filters the two sets would not
// be comparable.
Seen walked(const std::string& root, const FileTreeFilter& filter = {}) {
    Seen seen;
    walkFileTree(root, filter, [&](const FileTreeEntry& e) { seen.emplace(std::string(e.path), e.size, e.modified); });
    return seen;
}

// Creates missing parent folders first, so one helper serves for growing a file, adding one and
// building nested folders.
void append(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// After every change, a scan sees exactly what a fresh walk sees; the steps
// run on one tree so that renamed and removed folders leave nothing stale
// behind for the steps after them.
TEST(FileTreeSnapshotTest, EveryScanSeesWhatAFreshWalkSees) {
    TempFolder temp;
    const auto root = temp / "root";
    const auto outside = temp / "outside.txt";
    append(root / "a/one.txt", "1\n");
    append(root / "a/deep/two.txt", "22\n");
    append(root / "b/three.txt", "333\n");
    append(outside, "out\n");
    fs::create_symlink(outside, root / "b/link.txt");
    fs::create_directory_symlink(root / "a", root / "b/folder-link");

    auto tree = makeFileTreeSnapshot(root.string());
    ASSERT_EQ(scanned(*tree), walked(root.string()));
    // The four are one.txt, two.txt, three.txt and link.txt. Entering folder-link would add the
    // two files of "a" a second time, under another path.
    ASSERT_EQ(scanned(*tree).size(), 4u) << "links to folders are not entered";

    // The order matters, as later steps use paths that earlier ones made. The file four.txt goes
    // from c/d/e to moved/d/e, away/e and back/e, growing from 5 bytes to 11, 13, 18 and 23. The
    // write at 18 happens outside the root, so the snapshot must pick it up when the folder
    // returns.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"append to a file", [&] { append(root / "a/deep/two.txt", "more\n"); }},
        {"new file", [&] { append(root / "a/new.txt", "n\n"); }},
        {"new nested folders", [&] { append(root / "c/d/e/four.txt", "4444\n"); }},
        {"write in the new folders", [&] { append(root / "c/d/e/four.txt", "again\n"); }},
        {"new modification time",
         [&] { fs::last_write_time(root / "a/one.txt", fs::file_time_type::clock::now() - std::chrono::hours(48)); }},
        {"truncate", [&] { fs::resize_file(root / "b/three.txt", 1); }},
        {"the linked file changes", [&] { append(outside, "outside grows\n"); }},
        {"remove a file", [&] { fs::remove(root / "a/new.txt"); }},
        {"rename a folder", [&] { fs::rename(root / "c", root / "moved"); }},
        {"write below the renamed folder", [&] { append(root / "moved/d/e/four.txt", "x\n"); }},
        {"new file below the renamed folder", [&] { append(root / "moved/d/five.txt", "5\n"); }},
        {"move a folder out of the tree", [&] { fs::rename(root / "moved/d", temp / "away"); }},
        {"write in the folder moved out", [&] { append(temp / "away/e/four.txt", "gone\n"); }},
        {"move it back under another name", [&] { fs::rename(temp / "away", root / "back"); }},
        {"write in it again", [&] { append(root / "back/e/four.txt", "back\n"); }},
        {"remove a folder tree", [&] { fs::remove_all(root / "a"); }},
        {"remove the root", [&] { fs::remove_all(root); }},
        {"the root comes back", [&] { append(root / "z/six.txt", "666666\n"); }},
        {"write in the new root", [&] { append(root / "z/six.txt", "7\n"); }},
    };
    // Scanning after each single change names the step that broke the match. An EXPECT lets the
    // remaining steps run.
    for (auto& [name, change] : steps) {
        change();
        EXPECT_EQ(scanned(*tree), walked(root.string())) << name;
    }
}

TEST(FileTreeSnapshotTest, LeavesOutFilteredNamesAndFolders) {
    TempFolder temp;
    const auto root = temp / "root";
    append(root / "p/keep.jsonl", "k\n");
    append(root / "p/skip.txt", "s\n");
    append(root / "p/hidden/inner.jsonl", "h\n");
    // Both functions return true for what to keep. The second gets the folder's path relative to
    // the root, as "p/hidden" shows.
    FileTreeFilter filter{[](std::string_view name) { return name.ends_with(".jsonl"); },
                          [](std::string_view folder) { return folder != "p/hidden"; }};
    auto tree = makeFileTreeSnapshot(root.string(), filter);
    auto first = scanned(*tree);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(std::get<0>(*first.begin()), (root / "p/keep.jsonl").string());
    // A change inside the left-out folder must stay unseen, while the new file beside it must
    // appear: keep.jsonl and new.jsonl make two.
    append(root / "p/hidden/inner.jsonl", "more\n");
    append(root / "p/new.jsonl", "n\n");
    EXPECT_EQ(scanned(*tree), walked(root.string(), filter));
    EXPECT_EQ(scanned(*tree).size(), 2u);
}

}  // namespace
}  // namespace bexil
