/*
 * Checks which file changes a FileWatcher reports, when it does so and under which path. Most
 * tests start a watcher on a temporary project, change real files and let the event loop run while
 * the callback notes each delivery. Because these tests depend on real time, lower bounds and the
 * wait inside the quiet time are fixed, while several upper limits stretch with the machine. The
 * last test calls the path and flag filter directly, without a watcher or files.
 */
#include "daemon/mobile/FileWatcher.hpp"

#include "MobileFixture.hpp"
#include "support/Eventually.hpp"

namespace bexil::mobile::testing {
namespace {

namespace fs = std::filesystem;

class FileWatcherTest : public MobileFixture {
protected:
    FileWatcherTest() { fs::create_directories(project() / "Sources"); }
    fs::path project() const { return temp_ / "project"; }

    // Returns a watcher that is already started, so whatever a test writes afterwards is under
    // watch. A callbackTime above zero keeps each callback busy for that long, which makes
    // overlapping deliveries visible.
    std::shared_ptr<FileWatcher> watcher(std::chrono::milliseconds callbackTime = {}) {
        auto w = FileWatcher::create(clock_, fileEvents_, io_.get_executor(),
                                     [this, callbackTime](std::string path) -> boost::asio::awaitable<void> {
                                         delivered_.push_back({path, std::chrono::steady_clock::now(), true});
                                         if (callbackTime.count()) {
                                             auto pause = sleepFor(clock_, callbackTime);
                                             co_await std::move(pause);
                                         }
                                         // back() is this call's own entry only because deliveries
                                         // do not overlap; a second one during the pause would
                                         // have its flag cleared instead.
                                         delivered_.back().inCallback = false;
                                     });
        run(w->start(project().string()));
        return w;
    }
    void write(const fs::path& file, const std::string& text = "let x = 1\n") {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::vector<std::string> deliveredPaths() {
        std::vector<std::string> out;
        for (const auto& d : delivered_) out.push_back(d.path);
        return out;
    }
    // Runs the loop for the full time, as the condition is never true. It is meant for checks that
    // nothing more arrives, so it must last longer than the quiet time.
    void settle(std::chrono::milliseconds time = bexil::testing::scaled(std::chrono::milliseconds(900))) {
        runUntil([] { return false; }, time);
    }

    // One callback call: the path, the moment it began, and whether it is still running.
    struct Delivery {
        std::string path;
        std::chrono::steady_clock::time_point at;
        bool inCallback;
    };
    std::vector<Delivery> delivered_;
};

TEST_F(FileWatcherTest, OneBurstOfSavesIsOneDeliveryAfterTheQuietTime) {
    auto w = watcher();
    auto file = project() / "Sources" / "Home.swift";
    auto saved = std::chrono::steady_clock::now();
    // Three saves in quick succession fall within one quiet time and must merge into a single
    // delivery.
    for (int i = 0; i < 3; ++i) write(file, "v" + std::to_string(i));
    ASSERT_TRUE(runUntil([&] { return !delivered_.empty(); }, bexil::testing::scaled(std::chrono::seconds(5))));
    // Not before the quiet time; the upper bound only catches a watcher that waits for several.
    auto latency = delivered_[0].at - saved;
    // The clock was read before the first save, so the writes themselves count towards the
    // latency. A slow machine only makes it longer, which is why this bound is not scaled.
    EXPECT_GE(latency, std::chrono::milliseconds(450));
    EXPECT_LT(latency, bexil::testing::scaled(std::chrono::milliseconds(2500)));
    // Waits on after the first delivery, so that a second one for the same burst would be seen.
    settle();
    EXPECT_EQ(deliveredPaths(), (std::vector<std::string>{file.string()}));
}

TEST_F(FileWatcherTest, TwoFilesAreHandedOverOneAfterTheOther) {
    auto w = watcher(std::chrono::milliseconds(200));
    write(project() / "A.swift");
    write(project() / "Sources" / "B.swift");
    // Also waits for the second callback to finish, so none is left suspended in its pause when
    // the test ends.
    ASSERT_TRUE(runUntil([&] { return delivered_.size() == 2 && !delivered_[1].inCallback; },
                         bexil::testing::scaled(std::chrono::seconds(3))));
    // Both files become due at nearly the same time, so only waiting for the first callback's 200
    // ms can space them out. The bound is slightly lower to allow for timer rounding.
    EXPECT_GE(delivered_[1].at - delivered_[0].at, std::chrono::milliseconds(190));
}

TEST_F(FileWatcherTest, LeavesOutOtherFilesExcludedFoldersAndDeletions) {
    // Written before the watcher starts, so the only event it can cause later is its removal.
    write(project() / "Old.swift");
    auto w = watcher();
    for (auto excluded :
         {"DerivedData", ".build", "Pods", ".git", "node_modules", "Build", "Index.noindex", "SourcePackages"})
        write(project() / excluded / "X.swift");
    write(project() / "notes.txt");
    write(project() / "Upper.SWIFT");
    write(project() / "Longer.swiftx");
    fs::remove(project() / "Old.swift");
    // Folder names are compared whole and with case: "Build" is excluded, but "build" and
    // "MyBuild" are not.
    write(project() / "build" / "Kept.swift");
    write(project() / "MyBuild" / "Kept.swift");
    settle(std::chrono::milliseconds(1200));
    auto paths = deliveredPaths();
    // The order between different files is not part of the check, so the paths are sorted; in byte
    // order "MyBuild" comes before "build".
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(project() / "MyBuild" / "Kept.swift").string(),
                                               (project() / "build" / "Kept.swift").string()}));
}

TEST_F(FileWatcherTest, FollowsNewSubfoldersAndReportsARenameUnderItsOldPath) {
    write(project() / "Moved.swift");
    auto w = watcher();
    // The file appears together with two new folders, so it must be found even though neither
    // existed when the watch began. Later.swift then checks that these folders stay watched.
    write(project() / "New" / "Deeper" / "Fresh.swift");
    // The new name is not a Swift file, so only the old path is delivered. A callback must
    // therefore cope with a path that no longer exists.
    fs::rename(project() / "Moved.swift", project() / "Moved.txt");
    settle(std::chrono::milliseconds(1200));
    write(project() / "New" / "Deeper" / "Later.swift");
    settle(std::chrono::milliseconds(900));
    auto paths = deliveredPaths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(project() / "Moved.swift").string(),
                                               (project() / "New" / "Deeper" / "Fresh.swift").string(),
                                               (project() / "New" / "Deeper" / "Later.swift").string()}));
}

TEST_F(FileWatcherTest, AStopBeforeTheQuietTimeDropsThePendingPath) {
    auto w = watcher();
    write(project() / "A.swift");
    // Inside the quiet time, so this wait must not stretch with the machine.
    runUntil([] { return false; }, std::chrono::milliseconds(350));
    // At 350 ms the save is still pending, since nothing is delivered before about 450 ms. The
    // stop must forget it, or it would turn up after the restart.
    run(w->stop());
    run(w->start(project().string()));
    settle();
    EXPECT_TRUE(delivered_.empty());
    // Shows that the restarted watcher really works, so the empty list above does not come from a
    // dead watch.
    write(project() / "B.swift");
    settle();
    EXPECT_EQ(deliveredPaths(), (std::vector<std::string>{(project() / "B.swift").string()}));
}

// Exclusion looks at the whole path, including folders above the watched one, so a project that
// lies below "Pods" delivers nothing. The watcher is created by hand because the helper always
// starts on project().
TEST_F(FileWatcherTest, AFolderBelowAnExcludedNameDeliversNothing) {
    fs::create_directories(temp_ / "Pods" / "Inner");
    auto w = FileWatcher::create(clock_, fileEvents_, io_.get_executor(),
                                 [this](std::string path) -> boost::asio::awaitable<void> {
                                     delivered_.push_back({path, {}, false});
                                     co_return;
                                 });
    run(w->start((temp_ / "Pods" / "Inner").string()));
    write(temp_ / "Pods" / "Inner" / "A.swift");
    settle();
    EXPECT_TRUE(delivered_.empty());
}

// A file is wanted only if its path and its flags both pass. 0x10000 accompanies an accepted and a
// refused case, so it does not decide by itself; "A.Swift" fails on case, and "MyPods" passes
// because it is not exactly "Pods".
TEST(FileWatcherFilter, KeepsCreatedRenamedAndModifiedSwiftFiles) {
    struct Case {
        const char* path;
        std::uint32_t flags;
        bool wanted;
    };
    for (const auto& c : std::vector<Case>{{"/p/A.swift", 0x100, true},
                                           {"/p/A.swift", 0x800, true},
                                           {"/p/A.swift", 0x1000 | 0x10000, true},
                                           {"/p/A.swift", 0x200 | 0x10000, false},
                                           {"/p/A.Swift", 0x1000, false},
                                           {"/p/Pods/A.swift", 0x1000, false},
                                           {"/p/Index.noindex/A.swift", 0x1000, false},
                                           {"/p/MyPods/A.swift", 0x1000, true}})
        EXPECT_EQ(FileWatcher::isWanted(c.path, c.flags), c.wanted) << c.path << " " << c.flags;
}

}  // namespace
}  // namespace bexil::mobile::testing
