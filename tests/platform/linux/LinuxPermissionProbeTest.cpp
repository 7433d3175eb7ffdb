#include "platform/linux/LinuxPermissionProbe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/AccessibilityDesktop.hpp"
#include "support/TempFolder.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil {
namespace {

TEST(LinuxPermissionProbe, ReadsTheDisplayAndTheAccessibilityBusOfARealSession) {
    std::string whyNot;
    auto desktop = testing::AccessibilityDesktop::start(whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    LinuxPermissionProbe probe(desktop->environment().at("DISPLAY"), desktop->getenv(), nullptr);
    EXPECT_TRUE(probe.screenRecording());
    EXPECT_TRUE(probe.accessibility());
    // No browser to drive: automation is never assumed.
    EXPECT_FALSE(probe.automation());
    // Nothing guards the disk beyond file modes: not needed, so granted.
    EXPECT_TRUE(probe.fullDiskAccess());

    // Input alone is not enough: the accessibility bus must answer too.
    desktop->stopAccessibilityBus();
    EXPECT_FALSE(probe.accessibility());
    EXPECT_TRUE(probe.screenRecording());
    ASSERT_TRUE(desktop->startAccessibilityBus(whyNot)) << whyNot;
    EXPECT_TRUE(probe.accessibility());
}

TEST(LinuxPermissionProbe, WithoutADisplayOrABusOnlyWhatNeedsNeitherIsGranted) {
    LinuxPermissionProbe probe(
        ":987", [](const char*) { return std::optional<std::string>(); }, [] { return true; });
    EXPECT_FALSE(probe.screenRecording());
    EXPECT_FALSE(probe.accessibility());
    EXPECT_TRUE(probe.automation());
    EXPECT_TRUE(probe.fullDiskAccess());
}

TEST(CheckFullDiskAccess, ReadsTheDatabaseElseListsTheProtectedFolder) {
    testing::TempFolder folder;
    auto database = folder / "TCC.db";
    auto emptyDatabase = folder / "empty.db";
    std::ofstream(database) << "x";
    std::ofstream(emptyDatabase).flush();
    auto listable = folder / "Safari";
    std::filesystem::create_directory(listable);
    auto locked = folder / "Locked";
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    bool root = ::geteuid() == 0;

    struct Case {
        std::filesystem::path database, folder;
        bool granted;
    };
    const Case cases[] = {
        {database, folder / "missing", true},
        {folder / "missing.db", listable, true},
        {emptyDatabase, listable, true},
        {emptyDatabase, folder / "missing", false},
        {folder / "missing.db", folder / "missing", false},
        {folder / "missing.db", locked, root},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkFullDiskAccess({c.database, c.folder}), c.granted) << c.database << " " << c.folder;
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(DevToolsChannel, AnswersOnlyWhenTheNamedPortListens) {
    testing::TempFolder folder;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    auto portFile = folder / "DevToolsActivePort";
    std::ofstream(portFile) << ntohs(address.sin_port) << "\n/devtools/browser/abc\n";
    EXPECT_TRUE(devToolsChannelAnswers(portFile));
    ::close(listener);
    EXPECT_FALSE(devToolsChannelAnswers(portFile));
    EXPECT_FALSE(devToolsChannelAnswers(folder / "missing"));
    std::ofstream(portFile) << "not a port\n";
    EXPECT_FALSE(devToolsChannelAnswers(portFile));
}

}  // namespace
}  // namespace bexil
