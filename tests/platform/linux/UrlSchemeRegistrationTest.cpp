#include "platform/UrlSchemeRegistration.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UrlSchemeRegistrationTest, EntryRunsTheProgramWithTheUrlAndClaimsTheScheme) {
    auto entry = urlHandlerDesktopEntry("/opt/Bexil.app/bexil", "com.bexil.macos");
    EXPECT_NE(entry.find("Exec=\"/opt/Bexil.app/bexil\" %u\n"), std::string::npos);
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/com.bexil.macos;\n"), std::string::npos);
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
}

TEST(UrlSchemeRegistrationTest, QuotesProgramPathsAsTheDesktopFormatAsks) {
    struct Case {
        std::string path, exec;
    };
    std::vector<Case> cases = {
        {"/home/a b/bexil", "Exec=\"/home/a b/bexil\" %u"},
        {"/x/100%/bexil", "Exec=\"/x/100%%/bexil\" %u"},
        {"/x/$HOME/bexil", "Exec=\"/x/\\\\$HOME/bexil\" %u"},
        {"/x/\"q\"/bexil", "Exec=\"/x/\\\\\"q\\\\\"/bexil\" %u"},
        {"/x/`id`/bexil", "Exec=\"/x/\\\\`id\\\\`/bexil\" %u"},
    };
    for (auto& c : cases)
        EXPECT_NE(urlHandlerDesktopEntry(c.path, "s").find(c.exec + "\n"), std::string::npos) << c.path;
    EXPECT_THROW(urlHandlerDesktopEntry("/x/new\nline", "s"), std::invalid_argument);
}

TEST(UrlSchemeRegistrationTest, InstallsTheEntryAndRegistersItWithXdgMime) {
    TempFolder temp;
    auto xdgMime = temp / "xdg-mime";
    std::ofstream(xdgMime) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (temp / "args").string() << "\"\n";
    ::chmod(xdgMime.c_str(), 0755);
    auto apps = temp / "share" / "applications";
    auto result = installUrlSchemeHandler(apps, "/opt/bexil", kCallbackUrlScheme, xdgMime);
    EXPECT_EQ(result.desktopFile, apps / "bexil-url-handler.desktop");
    EXPECT_TRUE(result.registeredWithXdgMime);
    EXPECT_EQ(readAll(result.desktopFile), urlHandlerDesktopEntry("/opt/bexil", "com.bexil.macos"));
    EXPECT_EQ(readAll(temp / "args"), "default\nbexil-url-handler.desktop\nx-scheme-handler/com.bexil.macos\n");

    auto without = installUrlSchemeHandler(temp / "other", "/opt/bexil");
    EXPECT_FALSE(without.registeredWithXdgMime);
    EXPECT_TRUE(fs::exists(without.desktopFile));
}

TEST(UrlSchemeRegistrationTest, RewritesTheEntryOnlyWhenItsTextChanges) {
    TempFolder temp;
    auto apps = temp / "applications";
    auto inode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_ino;
    };
    auto file = installUrlSchemeHandler(apps, "/opt/bexil").desktopFile;
    auto first = inode(file);
    installUrlSchemeHandler(apps, "/opt/bexil");
    EXPECT_EQ(inode(file), first);

    installUrlSchemeHandler(apps, "/opt/moved/bexil");
    EXPECT_EQ(readAll(file), urlHandlerDesktopEntry("/opt/moved/bexil", kCallbackUrlScheme));

    // A link in its place is replaced, never followed.
    auto elsewhere = temp / "elsewhere";
    std::ofstream(elsewhere) << urlHandlerDesktopEntry("/opt/bexil", kCallbackUrlScheme);
    fs::remove(file);
    fs::create_symlink(elsewhere, file);
    installUrlSchemeHandler(apps, "/opt/bexil");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readAll(file), urlHandlerDesktopEntry("/opt/bexil", kCallbackUrlScheme));
}

TEST(UrlSchemeRegistrationTest, DefaultFolderFollowsTheDataHome) {
    auto env = [](std::optional<std::string> data, std::optional<std::string> home) {
        return [=](const char* name) { return std::string(name) == "XDG_DATA_HOME" ? data : home; };
    };
    EXPECT_EQ(defaultApplicationsFolder(env("/d", "/h")), fs::path("/d/applications"));
    EXPECT_EQ(defaultApplicationsFolder(env(std::nullopt, "/h")), fs::path("/h/.local/share/applications"));
    EXPECT_EQ(defaultApplicationsFolder(env(std::nullopt, std::nullopt)), std::nullopt);
}

}  // namespace
}  // namespace bexil
