/*
 * Checks the two texts that tie a URL scheme to the program, a desktop entry and a line in
 * mimeapps.list, first as plain strings and then as files on disk. installUrlSchemeHandler is
 * compared with urlHandlerDesktopEntry, so the exact entry format is pinned by the string tests
 * and the file tests look at when a file is written or replaced. Inodes and timestamps reveal a
 * rewrite that leaves the text the same. The default folders are worked out from injected
 * environment lookups, so the real environment plays no part.
 */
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
    // The line feed belongs to the searched text, so nothing may follow %u on the line.
    EXPECT_NE(entry.find("Exec=/opt/Bexil.app/bexil %u\n"), std::string::npos);
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/com.bexil.macos;\n"), std::string::npos);
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
}

TEST(UrlSchemeRegistrationTest, QuotesProgramPathsOnlyWhereTheDesktopFormatAsks) {
    struct Case {
        std::string path, exec;
    };
    std::vector<Case> cases = {
        {"/opt/Bexil-1.2_x+y,z@w/bexil", "Exec=/opt/Bexil-1.2_x+y,z@w/bexil %u"},
        {"/home/a b/bexil", "Exec=\"/home/a b/bexil\" %u"},
        {"/x/100%/bexil", "Exec=/x/100%%/bexil %u"},
        {"/x/a'b/bexil", "Exec=\"/x/a'b/bexil\" %u"},
        {"/x/~a&b;c/bexil", "Exec=\"/x/~a&b;c/bexil\" %u"},
        {"/x/$HOME/bexil", "Exec=\"/x/\\\\$HOME/bexil\" %u"},
        {"/x/\"q\"/bexil", "Exec=\"/x/\\\\\"q\\\\\"/bexil\" %u"},
        {"/x/`id`/bexil", "Exec=\"/x/\\\\`id\\\\`/bexil\" %u"},
    };
    for (auto& c : cases)
        EXPECT_NE(urlHandlerDesktopEntry(c.path, "s").find(c.exec + "\n"), std::string::npos) << c.path;
    // A line feed would end the Exec line and let the rest of the path pass for another key, so
    // such a path is refused with an exception.
    EXPECT_THROW(urlHandlerDesktopEntry("/x/new\nline", "s"), std::invalid_argument);
}

TEST(UrlSchemeRegistrationTest, InstallsTheEntryAndMakesItTheSchemesDefault) {
    TempFolder temp;
    auto apps = temp / "share" / "applications";
    auto list = temp / "config" / "mimeapps.list";
    // Neither folder exists yet, so the call has to create the one for the entry and the one for
    // the list.
    auto result = installUrlSchemeHandler(apps, "/opt/bexil", kCallbackUrlScheme, list);
    EXPECT_EQ(result.desktopFile, apps / "bexil-url-handler.desktop");
    EXPECT_TRUE(result.registeredAsDefault);
    EXPECT_EQ(readAll(result.desktopFile), urlHandlerDesktopEntry("/opt/bexil", "com.bexil.macos"));
    // The leading blank line is the separator put before a newly added section, even when the list
    // was empty.
    EXPECT_EQ(readAll(list), "\n[Default Applications]\nx-scheme-handler/com.bexil.macos=bexil-url-handler.desktop\n");

    // Without a list the entry is still written, but nothing is made the default and the result
    // says so.
    auto without = installUrlSchemeHandler(temp / "other", "/opt/bexil");
    EXPECT_FALSE(without.registeredAsDefault);
    EXPECT_TRUE(fs::exists(without.desktopFile));
}

// The lines xdg-mime's `default` command writes, for the same input.
TEST(UrlSchemeRegistrationTest, WritesTheAssociationWhereXdgMimeWould) {
    const std::string line = "x-scheme-handler/s=h.desktop";
    struct Case {
        const char* name;
        std::string before, after;
    };
    // An existing association is looked for in [Default Applications] alone, and its first
    // occurrence is replaced in place. A new line goes after the section's last non-blank line:
    // with "[Default Applications]\n\n\n" it lands right below the heading and both blank lines
    // follow it.
    const std::vector<Case> cases = {
        {"empty", "", "\n[Default Applications]\n" + line + "\n"},
        {"other sections only", "[Added Associations]\na=b\n",
         "[Added Associations]\na=b\n\n[Default Applications]\n" + line + "\n"},
        {"at the end of its section, before the blanks",
         "[Default Applications]\ntext/plain=e.desktop\n\n[Added Associations]\na=b\n",
         "[Default Applications]\ntext/plain=e.desktop\n" + line + "\n\n[Added Associations]\na=b\n"},
        {"the first one replaced",
         "[Default Applications]\nx-scheme-handler/s=old.desktop\nx-scheme-handler/s=older.desktop\n",
         "[Default Applications]\n" + line + "\nx-scheme-handler/s=older.desktop\n"},
        {"not in another section", "[Added Associations]\nx-scheme-handler/s=old.desktop\n",
         "[Added Associations]\nx-scheme-handler/s=old.desktop\n\n[Default Applications]\n" + line + "\n"},
        {"a last line without its line feed", "[Default Applications]\ntext/plain=e.desktop",
         "[Default Applications]\ntext/plain=e.desktop\n" + line + "\n"},
        {"trailing blanks kept", "[Default Applications]\n\n\n", "[Default Applications]\n" + line + "\n\n\n"},
    };
    for (const auto& c : cases) {
        // The second call below gets this output as its input, so repeated installs cannot pile up
        // lines or blanks.
        auto written = withDefaultApplication(c.before, "x-scheme-handler/s", "h.desktop");
        EXPECT_EQ(written, c.after) << c.name;
        // Once there, it stays as it is.
        EXPECT_EQ(withDefaultApplication(written, "x-scheme-handler/s", "h.desktop"), written) << c.name;
    }
}

// A list replaced by a new file would get another inode, and one written in place another
// modification time; comparing both covers either way of writing.
TEST(UrlSchemeRegistrationTest, LeavesAnUnchangedAssociationAlone) {
    TempFolder temp;
    auto list = temp / "mimeapps.list";
    std::ofstream(list) << "[Default Applications]\nx-scheme-handler/com.bexil.macos=bexil-url-handler.desktop\n";
    struct stat before {};
    ASSERT_EQ(::stat(list.c_str(), &before), 0);
    EXPECT_TRUE(installUrlSchemeHandler(temp / "apps", "/opt/bexil", kCallbackUrlScheme, list).registeredAsDefault);
    struct stat after {};
    ASSERT_EQ(::stat(list.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(UrlSchemeRegistrationTest, RewritesTheEntryOnlyWhenItsTextChanges) {
    TempFolder temp;
    auto apps = temp / "applications";
    // Identifies the file itself rather than its text, so a replacement with equal contents can be
    // noticed.
    auto inode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_ino;
    };
    auto file = installUrlSchemeHandler(apps, "/opt/bexil").desktopFile;
    auto first = inode(file);
    installUrlSchemeHandler(apps, "/opt/bexil");
    // Holds because the second install has the same program path and so the same text.
    EXPECT_EQ(inode(file), first);

    installUrlSchemeHandler(apps, "/opt/moved/bexil");
    // A moved program gives a different Exec line, which has to reach the file under the same
    // name.
    EXPECT_EQ(readAll(file), urlHandlerDesktopEntry("/opt/moved/bexil", kCallbackUrlScheme));

    // A link in its place is replaced, never followed.
    auto elsewhere = temp / "elsewhere";
    // The target already holds the exact text about to be installed. A check that merely compared
    // contents through the link would find nothing to do and leave the link there.
    std::ofstream(elsewhere) << urlHandlerDesktopEntry("/opt/bexil", kCallbackUrlScheme);
    fs::remove(file);
    fs::create_symlink(elsewhere, file);
    installUrlSchemeHandler(apps, "/opt/bexil");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readAll(file), urlHandlerDesktopEntry("/opt/bexil", kCallbackUrlScheme));
}

TEST(UrlSchemeRegistrationTest, DefaultFolderFollowsTheDataHome) {
    auto env = [](std::optional<std::string> data, std::optional<std::string> home) {
        // Names other than XDG_DATA_HOME get the home value, so the second case below exercises
        // the fallback under the home folder.
        return [=](const char* name) { return std::string(name) == "XDG_DATA_HOME" ? data : home; };
    };
    EXPECT_EQ(defaultApplicationsFolder(env("/d", "/h")), fs::path("/d/applications"));
    EXPECT_EQ(defaultApplicationsFolder(env(std::nullopt, "/h")), fs::path("/h/.local/share/applications"));
    // With neither variable set there is no folder to offer, and the result is empty rather than a
    // relative path.
    EXPECT_EQ(defaultApplicationsFolder(env(std::nullopt, std::nullopt)), std::nullopt);
    auto config = [](std::optional<std::string> xdg, std::optional<std::string> home) {
        return [=](const char* name) { return std::string(name) == "XDG_CONFIG_HOME" ? xdg : home; };
    };
    EXPECT_EQ(defaultMimeAppsList(config("/c", "/h")), fs::path("/c/mimeapps.list"));
    EXPECT_EQ(defaultMimeAppsList(config(std::nullopt, "/h")), fs::path("/h/.config/mimeapps.list"));
}

}  // namespace
}  // namespace bexil
