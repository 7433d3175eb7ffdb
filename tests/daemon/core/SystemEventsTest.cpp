#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/core/DaemonManager.hpp"
#include "support/DaemonHarness.hpp"

namespace bexil {
namespace {

using testing::Call;
using testing::DaemonHarness;

std::vector<Call> callsNamed(const DaemonHarness& h, const std::string& name) {
    std::vector<Call> found;
    for (const auto& call : h.doubles.log->calls())
        if (call.name == name) found.push_back(call);
    return found;
}

struct EventsTest : ::testing::Test {
    DaemonHarness h;
    std::unique_ptr<E2ECrypto> phone = h.establishRelaySession();

    std::vector<WSPacket> sent() { return h.openedRelayPackets(*phone); }
};

TEST_F(EventsTest, LostPermissionsAreBroadcastLoggedNotifiedAndPushed) {
    h.daemon->systemEvents().installPermissionCallback();
    auto& onChange = h.doubles.permissions->onChange;
    ASSERT_TRUE(onChange);
    BexilPermissions all{true, true, true, true};
    onChange(all, BexilPermissions{true, false, true, false});

    // The revocation report runs at once, the broadcast in a task after it.
    auto notices = callsNamed(h, "showLocalNotification");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(sent().empty());
    h.pump();

    auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].action(), WSAction::permissionsStatus);
    EXPECT_EQ(packets[0].payload(), (WSPacket::Payload{{"screen_recording", "true"},
                                                       {"accessibility", "false"},
                                                       {"automation", "true"},
                                                       {"full_disk_access", "false"}}));
    EXPECT_NE(h.daemon->state().debugLog().find("] Permission revoked: Accessibility, Full Disk Access\n"),
              std::string::npos);
    EXPECT_EQ(notices[0].arguments,
              (std::vector<std::string>{"Bexil permission revoked",
                                        "Accessibility, Full Disk Access was disabled. Bexil can't function "
                                        "remotely without it — open Bexil's setup to see what it needs."}));
    auto pushes = callsNamed(h, "notifySystemPrompt");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].arguments, std::vector<std::string>{"Accessibility, Full Disk Access was disabled"});
}

TEST_F(EventsTest, FirstReportsAndNewGrantsOnlyBroadcast) {
    h.daemon->systemEvents().installPermissionCallback();
    auto& onChange = h.doubles.permissions->onChange;
    onChange(std::nullopt, BexilPermissions{});
    onChange(BexilPermissions{}, BexilPermissions{true, true, false, false});
    h.pump();
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_TRUE(h.doubles.log->calls().empty());
    EXPECT_EQ(h.daemon->state().debugLog().find("Permission revoked"), std::string::npos);
}

TEST_F(EventsTest, DialogsAreBroadcastWithTheirButtonsAndAnnouncedByPush) {
    h.daemon->systemEvents().installSystemDialogCallbacks();
    SystemDialogDetector::Dialog dialog{"d1",
                                        "SecurityAgent",
                                        "Allow access?",
                                        "An app wants access",
                                        {{"Deny", 10, 20, 80, 24}, {"Allow", 100.5, 20, 80, 24}},
                                        true};
    h.doubles.dialogs->appeared(dialog);
    ASSERT_TRUE(h.daemon->systemEvents().lastSystemDialog());
    EXPECT_EQ(h.daemon->systemEvents().lastSystemDialog()->id, "d1");
    h.doubles.dialogs->appeared(SystemDialogDetector::Dialog{"d2", "UserNotificationCenter", "", "", {}, false});
    h.pump();

    auto packets = sent();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].action(), WSAction::systemDialogDetected);
    EXPECT_EQ(*packets[0].value("id"), "d1");
    EXPECT_EQ(*packets[0].value("owner"), "SecurityAgent");
    EXPECT_EQ(*packets[0].value("title"), "Allow access?");
    EXPECT_EQ(*packets[0].value("body"), "An app wants access");
    EXPECT_EQ(*packets[0].value("remotelyActionable"), "true");
    auto buttons = boost::json::parse(*packets[0].value("buttons")).as_array();
    ASSERT_EQ(buttons.size(), 2u);
    const auto& allow = buttons[1].as_object();
    EXPECT_EQ(allow.size(), 5u);
    EXPECT_EQ(allow.at("label").as_string(), "Allow");
    EXPECT_DOUBLE_EQ(boost::json::value_to<double>(allow.at("x")), 100.5);
    EXPECT_DOUBLE_EQ(boost::json::value_to<double>(allow.at("height")), 24);
    EXPECT_EQ(*packets[1].value("buttons"), "[]");
    EXPECT_EQ(*packets[1].value("remotelyActionable"), "false");

    auto pushes = callsNamed(h, "notifySystemPrompt");
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].arguments, std::vector<std::string>{"Allow access?"});
    EXPECT_EQ(pushes[1].arguments, std::vector<std::string>{""}) << "the push service fills in its default text";
}

TEST_F(EventsTest, ADismissalClearsOnlyTheMatchingDialogAndIsAlwaysBroadcast) {
    h.daemon->systemEvents().installSystemDialogCallbacks();
    h.doubles.dialogs->appeared(SystemDialogDetector::Dialog{"d1", "o", "t", "b", {}, true});
    h.doubles.dialogs->dismissed("other");
    EXPECT_TRUE(h.daemon->systemEvents().lastSystemDialog());
    h.doubles.dialogs->dismissed("d1");
    EXPECT_FALSE(h.daemon->systemEvents().lastSystemDialog());
    h.pump();
    auto packets = sent();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[1].action(), WSAction::systemDialogDismissed);
    EXPECT_EQ(packets[1].payload(), (WSPacket::Payload{{"id", "other"}}));
    EXPECT_EQ(packets[2].payload(), (WSPacket::Payload{{"id", "d1"}}));
}

TEST_F(EventsTest, ClickRequestsAreCarriedOutAndOnlyLogged) {
    h.doubles.dialogs->clickableIds = {"d1"};
    auto click = [&](WSPacket::Payload payload) {
        h.deliver(DaemonHarness::seal(*phone, WSPacket(WSAction::systemDialogClickButton, std::move(payload))),
                  "relay");
    };
    click({{"id", "d1"}});
    EXPECT_TRUE(h.doubles.dialogs->clicks.empty());
    click({{"id", "d1"}, {"label", "Allow"}});
    click({{"id", "stale"}, {"label", "Allow"}});
    // A press the button no longer took is told as such, never as clicked.
    h.doubles.dialogs->vanishedLabels = {"Deny"};
    click({{"id", "d1"}, {"label", "Deny"}});
    EXPECT_EQ(h.doubles.dialogs->clicks.size(), 3u);
    h.pump();
    const auto& text = h.daemon->state().debugLog();
    EXPECT_EQ(text.find("clicked 'Deny'"), std::string::npos);
    EXPECT_NE(text.find("system dialog: click 'Deny' on d1 — the button did not take the press\n"), std::string::npos);
    EXPECT_NE(text.find("system dialog: clicked 'Allow' on dialog d1\n"), std::string::npos);
    EXPECT_NE(text.find("system dialog: click 'Allow' on stale — dialog not found or not actionable\n"),
              std::string::npos);
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace bexil
