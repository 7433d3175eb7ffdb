#include "shared/phone/services/WorkspaceService.hpp"

#include "shared/account/AccountFixture.hpp"
#include "shared/util/Json.hpp"

namespace bexil::phone {
namespace {

using namespace std::chrono_literals;

class WorkspaceServiceTest : public bexil::testing::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        service = std::make_unique<WorkspaceService>(io.get_executor(), *client);
    }
    CreateWorkspaceRequest request(const BackendSession& session, std::string name) {
        return {uuidUpper(session.user.id),
                newUuidText(),
                std::move(name),
                std::nullopt,
                "/work/" + name,
                "web",
                "standard",
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt};
    }
    boost::json::object lastBody() const {
        return json::parse(requestsTo("/rest/v1/workspaces").back().body).as_object();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> list;
        for (auto& w : service->workspaces()) list.push_back(w.name);
        return list;
    }
    std::unique_ptr<WorkspaceService> service;
};

TEST_F(WorkspaceServiceTest, WritesSendOnlyThePresentColumnsAndKeepTheListInStep) {
    auto session = signedIn();
    auto first = run(service->createWorkspace(request(session, "first")));
    auto sent = lastBody();
    std::vector<std::string> keys;
    for (auto& member : sent) keys.emplace_back(member.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"local_path", "machine_id", "name", "stack", "user_id", "workspace_type"}));
    clock.advance(1s);
    auto second = run(service->createWorkspace(request(session, "second")));
    EXPECT_EQ(names(), (std::vector<std::string>{"second", "first"}));
    EXPECT_FALSE(service->isLoading());

    UpdateWorkspaceRequest running;
    running.status = "running";
    run(service->updateWorkspace(first.id, running));
    auto patch = requestsTo("/rest/v1/workspaces");
    auto update = *std::find_if(patch.begin(), patch.end(), [](auto& r) { return r.method == "PATCH"; });
    EXPECT_EQ(update.query, "id=eq." + uuidUpper(first.id));
    EXPECT_EQ(json::parse(update.body), (boost::json::object{{"status", "running"}}));
    EXPECT_EQ(patch.back().query, "select=*&order=created_at.desc.nullslast");
    EXPECT_EQ(service->workspaces()[1].status, Workspace::WorkspaceStatus::running);

    backend.clearRequests();
    run(service->updateAIContext(second.id, ""));
    EXPECT_EQ(json::parse(requestsTo("/rest/v1/workspaces")[0].body), (boost::json::object{{"ai_context", ""}}));
    EXPECT_EQ(json::toText(UpdateWorkspaceRequest{}.toJson()), "{}");

    run(service->deleteWorkspace(randomUuid()));
    EXPECT_EQ(names(), (std::vector<std::string>{"second", "first"}));
    run(service->deleteWorkspace(second.id));
    EXPECT_EQ(names(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(backend.rows("workspaces").size(), 1u);
}

TEST_F(WorkspaceServiceTest, FailuresLeaveTheListAsItWas) {
    auto session = signedIn();
    run(service->createWorkspace(request(session, "kept")));
    run(service->fetchWorkspaces());
    backend.injectFault({.pathPrefix = "/rest/v1/workspaces", .status = 500});
    run(service->fetchWorkspaces());
    EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
    EXPECT_FALSE(service->isLoading());
    EXPECT_BACKEND_ERROR(run(service->createWorkspace(request(session, "lost"))), BackendError::Kind::api);
    EXPECT_BACKEND_ERROR(run(service->deleteWorkspace(service->workspaces()[0].id)), BackendError::Kind::api);
    UpdateWorkspaceRequest renamed;
    renamed.name = "renamed";
    backend.clearRequests();
    EXPECT_BACKEND_ERROR(run(service->updateWorkspace(service->workspaces()[0].id, renamed)), BackendError::Kind::api);
    EXPECT_EQ(requestsTo("/rest/v1/workspaces").size(), 1u);  // no reload after a failed update
    EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace bexil::phone
