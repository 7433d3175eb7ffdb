#include "shared/phone/services/ChatService.hpp"

#include <boost/asio/co_spawn.hpp>

#include "shared/account/AccountFixture.hpp"
#include "shared/util/Json.hpp"

namespace bexil::phone {
namespace {

using namespace std::chrono_literals;
using Role = ChatMessage::MessageRole;

class ChatServiceTest : public bexil::testing::AccountFixture {
protected:
    // The base SetUp has to run first, because client and http come from AccountFixture and are
    // dereferenced here.
    void SetUp() override {
        AccountFixture::SetUp();
        store = std::make_unique<UltraContextClient>(io.get_executor(), *client, *http);
        chat = std::make_unique<ChatService>(io.get_executor(), clock);
    }
    // Roles alternate from "user" at index 0, so an even text belongs to the user and an odd one
    // to the assistant. Each append is finished before the next starts, which keeps the stored
    // order equal to the numbers.
    std::string sessionWith(const std::string& projectPath, int messages) {
        auto made = run(store->createSession(projectPath, std::nullopt));
        for (int i = 0; i < messages; ++i)
            run(store->appendMessage(made.id, i % 2 ? "assistant" : "user", std::to_string(i)));
        return made.id;
    }
    std::vector<std::string> contents() const {
        std::vector<std::string> texts;
        for (auto& m : chat->messages()) texts.push_back(m.content);
        return texts;
    }
    static std::vector<std::string> range(int from, int to) {
        std::vector<std::string> texts;
        for (int i = from; i < to; ++i) texts.push_back(std::to_string(i));
        return texts;
    }
    // Reads the last proxy request whatever its action, so it has to be called right after a load
    // whose final request is the "get", and never before a request was sent.
    boost::json::object lastGet() const {
        auto requests = requestsTo("/functions/v1/ultracontext-proxy");
        return json::parse(requests.back().body).as_object();
    }
    std::unique_ptr<UltraContextClient> store;
    std::unique_ptr<ChatService> chat;
};

TEST_F(ChatServiceTest, PagesBackThroughTheNewestSessionFiftyAtATime) {
    signedIn();
    auto id = sessionWith("/work/app", 120);
    auto page = run(chat->loadSession("/work/app", *store));
    ASSERT_TRUE(page);
    // The first page carries no offset; with a limit alone the answer is the newest 50 of 120
    // messages, 70 to 119.
    EXPECT_EQ(lastGet(), (boost::json::object{{"action", "get"}, {"id", id}, {"limit", 50}}));
    EXPECT_EQ(contents(), range(70, 120));
    EXPECT_EQ(chat->currentSessionId(), id);
    EXPECT_EQ(chat->currentSessionTotal(), 120);
    EXPECT_EQ(chat->loadedOffset(), 70);
    EXPECT_TRUE(chat->hasOlderMessages());
    EXPECT_FALSE(chat->isLoading());
    EXPECT_EQ(chat->messages()[0].role, Role::user);
    EXPECT_EQ(chat->messages()[0].tabId, "default");

    struct Step {
        std::int64_t limit, offset;
        int firstShown;
        bool older;
    };
    // Each step goes back by at most 50 from the loaded offset. From 70 the next page is limit 50
    // at offset 20; from 20 just 20 messages are left, so the limit shrinks to 20 at offset 0 and
    // nothing is fetched twice.
    for (auto step : {Step{50, 20, 20, true}, Step{20, 0, 0, false}}) {
        run(chat->loadOlderMessages(*store));
        EXPECT_EQ(lastGet(),
                  (boost::json::object{{"action", "get"}, {"id", id}, {"limit", step.limit}, {"offset", step.offset}}));
        EXPECT_EQ(contents(), range(step.firstShown, 120));
        EXPECT_EQ(chat->loadedOffset(), step.offset);
        EXPECT_EQ(chat->hasOlderMessages(), step.older);
        EXPECT_FALSE(chat->isLoadingOlder());
    }
    // At offset 0 there is nothing older, so another call must return without a request.
    auto asked = requestsTo("/functions").size();
    run(chat->loadOlderMessages(*store));
    EXPECT_EQ(requestsTo("/functions").size(), asked);
}

TEST_F(ChatServiceTest, TheMostRecentSessionOfTheProjectIsShownAndNoneChangesNothing) {
    signedIn();
    auto older = sessionWith("/work/app", 1);
    // The clock moves between the writes so that the sessions differ in age. The late append then
    // puts the one-message session ahead of the two-message one created after it.
    clock.advance(2s);
    sessionWith("/work/other", 1);
    clock.advance(2s);
    sessionWith("/work/app", 2);
    clock.advance(2s);
    run(store->appendMessage(older, "assistant", "latest"));  // now the newest of the project
    ASSERT_TRUE(run(chat->loadSession("/work/app", *store)));
    EXPECT_EQ(chat->currentSessionId(), older);
    EXPECT_EQ(contents(), (std::vector<std::string>{"0", "latest"}));
    EXPECT_FALSE(chat->hasOlderMessages());

    // A project without sessions gives an empty result and leaves the session shown before in
    // place.
    EXPECT_FALSE(run(chat->loadSession("/work/none", *store)));
    EXPECT_FALSE(chat->isLoading());
    EXPECT_EQ(chat->currentSessionId(), older);
    EXPECT_EQ(contents(), (std::vector<std::string>{"0", "latest"}));
}

TEST_F(ChatServiceTest, AFailedPageIsAskedForAgainAndChangesNothing) {
    signedIn();
    sessionWith("/work/app", 60);
    ASSERT_TRUE(run(chat->loadSession("/work/app", *store)));
    // Of 60 messages 10 to 59 are loaded, so the page that fails is limit 10 at offset 0. The
    // offset must stay at 10, or the retry would ask for a different window and leave a gap.
    backend.injectFault({.pathPrefix = "/functions/v1/ultracontext-proxy", .status = 500, .remaining = 1});
    run(chat->loadOlderMessages(*store));
    EXPECT_EQ(chat->loadedOffset(), 10);
    EXPECT_FALSE(chat->isLoadingOlder());
    auto failed = lastGet();
    run(chat->loadOlderMessages(*store));
    EXPECT_EQ(lastGet(), failed);
    EXPECT_EQ(contents(), range(0, 60));

    // A successful reload would shrink the list to the newest 50, so still seeing all 60 shows
    // that the failed load replaced nothing.
    backend.injectFault({.pathPrefix = "/functions/v1/ultracontext-proxy", .status = 500, .remaining = 1});
    EXPECT_FALSE(run(chat->loadSession("/work/app", *store)));
    EXPECT_EQ(contents(), range(0, 60));
    EXPECT_FALSE(chat->isLoading());
}

TEST_F(ChatServiceTest, APageThatArrivesAfterATabSwitchStaysOutOfTheNewTab) {
    signedIn();
    sessionWith("/work/app", 3);
    chat->switchTab("first");
    backend.injectFault({.pathPrefix = "/functions/v1/ultracontext-proxy", .delay = 300ms});
    bool done = false;
    std::optional<UltraContextSession> page;
    // Spawned instead of passed to run(), because the tab has to change while the load is still
    // waiting. The handler writes to locals by reference, so the context is run until done before
    // the test goes on.
    boost::asio::co_spawn(io, chat->loadSession("/work/app", *store), [&](std::exception_ptr, auto result) {
        page = std::move(result);
        done = true;
    });
    io.restart();
    // 50 ms is enough to get the load under way and well short of the 300 ms delay, so the switch
    // falls before the answer.
    io.run_for(50ms);
    chat->switchTab("second");
    bexil::testing::runUntil(io, [&] { return done; });
    ASSERT_TRUE(done);
    EXPECT_FALSE(page);
    EXPECT_TRUE(chat->messages().empty());
    EXPECT_FALSE(chat->currentSessionId());
    EXPECT_FALSE(chat->isLoading());
}

TEST_F(ChatServiceTest, StreamedOutputGrowsTheLastAssistantMessageOfItsTab) {
    auto workspace = randomUuid();
    chat->switchTab("a");
    // Leading blanks are cut where a message begins but kept in later pieces: "  Hello" and "
    // world" join to "Hello world".
    chat->appendAssistantOutput(workspace, "a", "  Hello");
    chat->appendAssistantOutput(workspace, "a", " world");
    ASSERT_EQ(chat->messages().size(), 1u);
    EXPECT_EQ(chat->messages()[0].content, "Hello world");
    EXPECT_EQ(chat->messages()[0].workspaceId, workspace);
    EXPECT_EQ(chat->updateCounter(), 2);

    chat->addMessage({randomUuid(), workspace, "a", Role::user, "next", clock.wallNow()});
    // The last message is now the user's, so the output starts a new assistant message, and its
    // text of nothing but whitespace is trimmed to an empty string.
    chat->appendAssistantOutput(workspace, "a", "\n ");
    EXPECT_EQ(contents(), (std::vector<std::string>{"Hello world", "next", ""}));

    // Another tab: its saved list grows, the counter stays.
    chat->appendAssistantOutput(workspace, "b", "elsewhere");
    chat->addMessage({randomUuid(), workspace, "b", Role::user, "later", clock.wallNow()});
    // The four calls since the counter stood at 2 raise it by one in total.
    EXPECT_EQ(chat->updateCounter(), 3);
    EXPECT_EQ(chat->messages().size(), 3u);
    EXPECT_EQ(chat->tabMessages().at("b").size(), 2u);

    chat->clearTab("a");  // the current tab's list stays shown
    EXPECT_EQ(chat->messages().size(), 3u);
    chat->switchTab("b");
    EXPECT_EQ(contents(), (std::vector<std::string>{"elsewhere", "later"}));
    // The three messages are back after the trip to the other tab, so clearing the current tab
    // loses nothing of what is shown.
    chat->switchTab("a");
    EXPECT_EQ(contents(), (std::vector<std::string>{"Hello world", "next", ""}));

    // Just "user" maps to the user role here; an empty or other role such as "system" falls back
    // to assistant.
    auto converted = ChatService::convert(
        {{"user", "u", 0}, {"assistant", "a", 1}, {"", "e", std::nullopt}, {"system", "s", 3}}, "t", clock.wallNow());
    std::vector<Role> roles;
    for (auto& m : converted) roles.push_back(m.role);
    EXPECT_EQ(roles, (std::vector<Role>{Role::user, Role::assistant, Role::assistant, Role::assistant}));
    EXPECT_NE(converted[0].id, converted[1].id);
}

}  // namespace
}  // namespace bexil::phone
