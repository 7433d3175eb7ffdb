#include "daemon/orchestration/BackendPushNotificationService.hpp"

#include "shared/account/AccountFixture.hpp"

namespace bexil::orchestration {
namespace {

namespace json = boost::json;
using bexil::testing::runUntil;

class RecordingNotifier final : public Notifier {
public:
    void post(LocalNotification n) override { posted.push_back(std::move(n)); }
    std::vector<LocalNotification> posted;
};

class BackendPushNotificationServiceTest : public bexil::testing::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        push = BackendPushNotificationService::create(io.get_executor(), *client, notifier, clock, "devbox");
    }
    std::vector<json::object> bodiesTo(std::string_view path) const {
        std::vector<json::object> out;
        for (auto& r : requestsTo(path)) out.push_back(json::parse(r.body).as_object());
        return out;
    }

    RecordingNotifier notifier;
    std::shared_ptr<BackendPushNotificationService> push;
    const std::string workspace = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
};

TEST_F(BackendPushNotificationServiceTest, ANeedsInputNoticeGoesToTheMacAndToThePhone) {
    signedIn();
    push->notifyNeedsInput("app", std::string(101, 'q'), workspace);
    ASSERT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(notifier.posted[0].title, "Bexil - app needs input");
    EXPECT_EQ(notifier.posted[0].body, std::string(100, 'q') + "...");
    EXPECT_TRUE(notifier.posted[0].defaultSound);
    ASSERT_TRUE(runUntil(io, [&] { return backend.rows("push_notifications").size() == 1; }));
    EXPECT_EQ(bodiesTo("/rest/v1/push_notifications")[0],
              (json::object{{"title", "Bexil - app"},
                            {"body", "Agent needs your input: " + std::string(100, 'q') + "..."},
                            {"workspace_id", workspace}}));

    EXPECT_EQ(BackendPushNotificationService::needsInputPreview(std::string(100, 'q')), std::string(100, 'q'));
    // Characters, not bytes: a hundred two-byte letters are not cut.
    std::string accented;
    for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
    EXPECT_EQ(BackendPushNotificationService::needsInputPreview(accented), accented);
}

TEST_F(BackendPushNotificationServiceTest, SystemPromptsAndPlainPushesCarryOnlyTheirKeys) {
    signedIn();
    push->notifySystemPrompt("");
    ASSERT_TRUE(runUntil(io, [&] { return backend.rows("push_notifications").size() == 1; }));
    run(push->notifyTaskCompleted("app", "Agent task completed", std::nullopt));
    auto bodies = bodiesTo("/rest/v1/push_notifications");
    ASSERT_EQ(bodies.size(), 2u);
    // The title names this computer.
    EXPECT_EQ(bodies[0], (json::object{{"title", "devbox needs attention"},
                                       {"body", "A system prompt on your mac needs your approval."}}));
    EXPECT_EQ(bodies[1], (json::object{{"title", "Bexil - app"}, {"body", "Agent task completed"}}));
    EXPECT_TRUE(notifier.posted.empty());
}

TEST_F(BackendPushNotificationServiceTest, LiveActivityBodiesFillDefaultsAndEndWithADismissalDate) {
    auto session = signedIn();
    run(push->updateLiveActivity(workspace, {}, "update", std::nullopt));
    run(push->updateLiveActivity(
        workspace,
        {{"status", "waiting"},
         {"currentTool", 7},
         {"startedAt", 1700000000.5},
         {"contextPercent", 42},
         {"message", "Which file?"}},
        "end", PushNotificationService::Alert{{"title", "Bexil"}, {"body", "Your agent needs input"}}));
    auto bodies = bodiesTo("/functions/v1/update-live-activity");
    ASSERT_EQ(bodies.size(), 2u);
    const double now = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();

    auto& first = bodies[0];
    EXPECT_EQ(first.at("user_id"), json::value(uuidUpper(session.user.id)));
    EXPECT_EQ(first.at("workspace_id"), json::value(workspace));
    EXPECT_EQ(first.at("event"), "update");
    EXPECT_FALSE(first.contains("alert"));
    EXPECT_FALSE(first.contains("dismissal_date"));
    auto& state = first.at("content_state").as_object();
    EXPECT_EQ(state.at("status"), "running");
    EXPECT_EQ(state.at("currentTool"), "Working");
    EXPECT_EQ(state.at("currentToolIcon"), "wrench");
    EXPECT_NEAR(state.at("startedAt").to_number<double>(), now, 1.0);
    EXPECT_EQ(state.at("contextPercent").to_number<double>(), 0.0);
    EXPECT_FALSE(state.contains("message"));

    auto& last = bodies[1];
    auto& endState = last.at("content_state").as_object();
    EXPECT_EQ(endState.at("status"), "waiting");
    EXPECT_EQ(endState.at("currentTool"), "Working");
    EXPECT_EQ(endState.at("startedAt").to_number<double>(), 1700000000.5);
    EXPECT_EQ(endState.at("contextPercent").to_number<double>(), 42.0);
    EXPECT_EQ(endState.at("message"), "Which file?");
    EXPECT_EQ(last.at("alert"), (json::object{{"title", "Bexil"}, {"body", "Your agent needs input"}}));
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
    EXPECT_EQ(last.at("dismissal_date").to_number<std::int64_t>(), whole + 60);
}

TEST_F(BackendPushNotificationServiceTest, NothingIsSentOrReportedWithoutASessionOrWhenTheBackendFails) {
    run(push->updateLiveActivity(workspace, {}, "update", std::nullopt));
    run(push->sendPush("t", "b", std::nullopt));
    EXPECT_TRUE(requestsTo("/functions/v1/update-live-activity").empty());
    EXPECT_TRUE(backend.rows("push_notifications").empty());

    signedIn();
    backend.injectFault({.pathPrefix = "/", .status = 500});
    run(push->updateLiveActivity(workspace, {}, "end", std::nullopt));
    run(push->sendPush("t", "b", workspace));
    backend.clearFaults();
    EXPECT_TRUE(backend.rows("push_notifications").empty());
}

}  // namespace
}  // namespace bexil::orchestration
