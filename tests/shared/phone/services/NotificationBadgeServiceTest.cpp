/*
 * Checks that unread badges per workspace follow the backend and survive its errors. Notifications
 * are inserted as rows, refreshUnreadCounts reads their counts through an RPC, and
 * markWorkspaceRead stamps the rows with a PATCH. The two requests use different paths, so a test
 * can make one fail and let the other through.
 */
#include "shared/phone/services/NotificationBadgeService.hpp"

#include "shared/account/AccountFixture.hpp"
#include "shared/util/Json.hpp"

namespace bexil::phone {
namespace {

class NotificationBadgeServiceTest : public bexil::testing::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        badges = std::make_unique<NotificationBadgeService>(io.get_executor(), *client, clock);
    }
    // The rows have no read_at, which is what makes them count as unread.
    void notify(const BackendSession& session, const Uuid& workspace, int count) {
        for (int i = 0; i < count; ++i)
            backend.insertRow("push_notifications", {{"user_id", uuidLower(session.user.id)},
                                                     {"workspace_id", uuidLower(workspace)},
                                                     {"title", "Done"},
                                                     {"body", "The agent finished"}});
    }
    std::unique_ptr<NotificationBadgeService> badges;
};

TEST_F(NotificationBadgeServiceTest, CountsComeFromTheBackendAndReadingClearsThem) {
    auto session = signedIn();
    auto first = randomUuid(), second = randomUuid();
    notify(session, first, 2);
    notify(session, second, 1);
    run(badges->refreshUnreadCounts());
    EXPECT_EQ(badges->unreadCounts(), (std::map<Uuid, std::int64_t>{{first, 2}, {second, 1}}));

    run(badges->markWorkspaceRead(first));
    // The badge is gone before any new refresh, so marking updates the local map itself; the
    // refresh further down shows that the backend agrees.
    EXPECT_EQ(badges->unreadCounts(), (std::map<Uuid, std::int64_t>{{second, 1}}));
    auto stamp = requestsTo("/rest/v1/push_notifications").back();
    EXPECT_EQ(stamp.method, "PATCH");
    // The read_at filter limits the PATCH to unread rows, so an earlier stamp is not overwritten.
    EXPECT_EQ(stamp.query, "workspace_id=eq." + uuidUpper(first) + "&read_at=is.null");
    EXPECT_TRUE(json::parse(stamp.body).as_object().at("read_at").is_string());
    run(badges->refreshUnreadCounts());
    EXPECT_EQ(badges->unreadCounts(), (std::map<Uuid, std::int64_t>{{second, 1}}));

    // New notifications bring the badge back; the rows read keep their stamp.
    notify(session, first, 1);
    run(badges->refreshUnreadCounts());
    // One and not three: the two rows stamped before stay read.
    EXPECT_EQ(badges->unreadCounts().at(first), 1);

    // Marking a workspace without a badge still stamps its rows.
    auto quiet = randomUuid();
    // Forgetting the earlier requests leaves just the PATCH for the quiet workspace to be counted.
    backend.clearRequests();
    run(badges->markWorkspaceRead(quiet));
    EXPECT_EQ(requestsTo("/rest/v1/push_notifications").size(), 1u);
}

TEST_F(NotificationBadgeServiceTest, AFailedStampIsFollowedByOneRefreshAndAFailedRefreshKeepsTheCounts) {
    auto session = signedIn();
    auto workspace = randomUuid();
    notify(session, workspace, 3);
    run(badges->refreshUnreadCounts());
    // The fault hits the PATCH once, while the refresh that follows goes to the RPC path and
    // succeeds. It brings the true count of 3 back, since no row was stamped.
    backend.injectFault({.pathPrefix = "/rest/v1/push_notifications", .status = 500, .remaining = 1});
    backend.clearRequests();
    run(badges->markWorkspaceRead(workspace));
    EXPECT_EQ(requestsTo("/rest/v1/rpc/get_unread_counts").size(), 1u);
    EXPECT_EQ(badges->unreadCounts().at(workspace), 3);

    // This time the refresh itself fails, and the counts known so far must not be taken for zero.
    backend.injectFault({.pathPrefix = "/rest/v1/rpc", .status = 500, .remaining = 1});
    run(badges->refreshUnreadCounts());
    EXPECT_EQ(badges->unreadCounts().at(workspace), 3);

    run(badges->markWorkspaceRead(workspace));
    run(badges->refreshUnreadCounts());  // an empty answer empties the map
    EXPECT_TRUE(badges->unreadCounts().empty());
}

}  // namespace
}  // namespace bexil::phone
