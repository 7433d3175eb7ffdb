/*
 * Checks how MainBundle finds a bundle folder and reads Info.plist from it: on the Bexil.app the
 * build produced, on the folder of the running test program, and on a temporary folder whose
 * property list goes from missing to unusable to readable.
 */
#include "platform/MainBundle.hpp"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace bexil {
namespace {

namespace fs = std::filesystem;

TEST(MainBundleTest, TheBuildWritesAnInfoPlistThisReaderUnderstands) {
    auto info = MainBundle::readInfoDictionary(fs::path(BEXIL_BINARY_DIR) / "Bexil.app");
    // ASSERT ends the test here on failure, because the lines below dereference the optional.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->text("CFBundleIdentifier"), "com.bexil.macos");
    EXPECT_TRUE(info->text("CFBundleShortVersionString"));
}

TEST(MainBundleTest, TheBundleIsTheFolderOfTheRunningExecutable) {
    auto path = MainBundle::bundlePath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::is_directory(*path));
    EXPECT_TRUE(fs::exists(*path / "test_platform")) << *path;
    // The test programs' folder is no application bundle.
    EXPECT_EQ(MainBundle::infoDictionary().has_value(), fs::exists(*path / "Info.plist"));
}

TEST(MainBundleTest, AFolderWithoutAReadablePropertyListHasNoDictionary) {
    std::random_device random;
    const fs::path dir = fs::temp_directory_path() / ("bexil-main-bundle-" + std::to_string(random()));
    fs::create_directories(dir);
    EXPECT_FALSE(MainBundle::readInfoDictionary(dir));
    // The root is an array, so there are no keys to look up, and the reader must answer nothing
    // just as it did for the missing file.
    std::ofstream(dir / "Info.plist") << "<plist><array/></plist>";
    EXPECT_FALSE(MainBundle::readInfoDictionary(dir));
    std::ofstream(dir / "Info.plist", std::ios::trunc) << "<plist><dict><key>K</key><string>V</string></dict></plist>";
    auto info = MainBundle::readInfoDictionary(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->text("K"), "V");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace bexil
