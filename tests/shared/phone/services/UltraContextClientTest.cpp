#include "shared/phone/services/UltraContextClient.hpp"

#include "shared/account/AccountFixture.hpp"
#include "shared/util/Json.hpp"

namespace bexil::phone {
namespace {

using namespace std::chrono_literals;

class UltraContextClientTest : public bexil::testing::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        store = std::make_unique<UltraContextClient>(io.get_executor(), *client, *http);
    }
    // The bodies the proxy received, in order.
    std::vector<boost::json::object> proxyBodies() const {
        std::vector<boost::json::object> bodies;
        for (auto& r : requestsTo("/functions/v1/ultracontext-proxy"))
            bodies.push_back(json::parse(r.body).as_object());
        return bodies;
    }
    // The call is made inside the try, so a throw while the coroutine is created is caught as well
    // as one while it runs. Another exception type escapes and fails the test. Status 0 stands for
    // a failure without an HTTP status.
    template <class Call>
    void expectError(Call call, UltraContextError::Kind kind, int status = 0) {
        try {
            run(call());
            ADD_FAILURE() << "no UltraContextError";
        } catch (const UltraContextError& e) {
            EXPECT_EQ(e.kind(), kind) << e.what();
            EXPECT_EQ(e.status(), status);
        }
    }
    std::unique_ptr<UltraContextClient> store;
};

TEST_F(UltraContextClientTest, TheProxyAddressIsTheProjectURLAndTheFunctionPath) {
    // A project URL with or without a trailing slash must give the same address, with a single
    // slash before the function path.
    for (std::string base : {backend.baseUrl(), backend.baseUrl() + "/"}) {
        BackendClient::Config config;
        config.projectUrl = boost::urls::url(boost::urls::parse_uri(base).value());
        config.anonKey = backend.anonKey();
        BackendClient other(config, *keychain, *http, clock, io.get_executor());
        EXPECT_EQ(UltraContextClient(io.get_executor(), other, *http).proxyURL(),
                  backend.baseUrl() + "/functions/v1/ultracontext-proxy")
            << base;
    }
}

TEST_F(UltraContextClientTest, NobodySignedInFailsEveryActionBeforeAnythingIsSent) {
    using Kind = UltraContextError::Kind;
    // No test user has signed in here, so each action has to stop at the missing session; the
    // empty request list at the end shows that the check comes before the sending.
    expectError([&] { return store->createSession(std::nullopt, std::nullopt); }, Kind::userAuthenticationRequired);
    expectError([&] { return store->getSession("x", std::nullopt, std::nullopt); }, Kind::userAuthenticationRequired);
    expectError([&] { return store->appendMessage("x", "user", "hi"); }, Kind::userAuthenticationRequired);
    expectError([&] { return store->listSessions(); }, Kind::userAuthenticationRequired);
    expectError([&] { return store->deleteSessions({"x"}); }, Kind::userAuthenticationRequired);
    EXPECT_TRUE(requestsTo("/functions").empty());
}

TEST_F(UltraContextClientTest, ActionsSendTheirBodiesAsTheUserAndReadTheAnswers) {
    auto session = signedIn();
    auto made = run(store->createSession(std::nullopt, std::string("claude")));
    EXPECT_FALSE(made.id.empty());
    EXPECT_TRUE(made.messages.empty());
    EXPECT_FALSE(made.projectPath);
    EXPECT_EQ(made.engineType, "claude");
    auto request = requestsTo("/functions/v1/ultracontext-proxy").front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers["authorization"], "Bearer " + session.accessToken);
    EXPECT_EQ(request.headers["apikey"], backend.anonKey());
    EXPECT_EQ(request.headers["content-type"], "application/json");

    // An empty project path is not the same as none: it is sent as "", while an absent one is left
    // out of the body, as the first two bodies show.
    auto other = run(store->createSession(std::string(""), std::nullopt));
    for (int i = 0; i < 3; ++i)
        run(store->appendMessage(made.id, i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
    auto window = run(store->getSession(made.id, std::int64_t(2), std::nullopt));
    ASSERT_EQ(window.messages.size(), 2u);
    // A limit of 2 gives the newest two of three messages, "m1" and "m2", while total still counts
    // all three.
    EXPECT_EQ(window.messages[0].content, "m1");
    EXPECT_EQ(window.total, 3);

    run(store->loadSessions());
    EXPECT_EQ(store->sessions().size(), 2u);
    EXPECT_FALSE(store->isLoading());
    // An id the backend does not know is no error, and the deleted session leaves the local list.
    run(store->deleteSessions({other.id, "not-there"}));
    ASSERT_EQ(store->sessions().size(), 1u);
    EXPECT_EQ(store->sessions()[0].id, made.id);

    auto bodies = proxyBodies();
    // Two creates, three messages, one get, one list and one delete make 8. A reload after the
    // delete would make it 9, so the list is trimmed locally.
    ASSERT_EQ(bodies.size(), 8u);
    EXPECT_EQ(bodies[0], (boost::json::object{{"action", "create"}, {"engine_type", "claude"}}));
    EXPECT_EQ(bodies[1], (boost::json::object{{"action", "create"}, {"project_path", ""}}));
    EXPECT_EQ(bodies[2],
              (boost::json::object{{"action", "message"}, {"id", made.id}, {"role", "user"}, {"content", "m0"}}));
    EXPECT_EQ(bodies[5], (boost::json::object{{"action", "get"}, {"id", made.id}, {"limit", 2}}));
    EXPECT_EQ(bodies[6], (boost::json::object{{"action", "list"}}));
    EXPECT_EQ(bodies[7],
              (boost::json::object{{"action", "delete"}, {"ids", boost::json::array{other.id, "not-there"}}}));
}

TEST_F(UltraContextClientTest, AnErrorStatusFailsEveryActionAndKeepsTheList) {
    signedIn();
    auto made = run(store->createSession(std::string("/p"), std::nullopt));
    run(store->loadSessions());
    // With no count of remaining uses the fault stays in force for the calls below.
    backend.injectFault({.pathPrefix = "/functions/v1/ultracontext-proxy", .status = 503});
    using Kind = UltraContextError::Kind;
    expectError([&] { return store->createSession(std::nullopt, std::nullopt); }, Kind::status, 503);
    expectError([&] { return store->getSession(made.id, std::nullopt, std::nullopt); }, Kind::status, 503);
    expectError([&] { return store->appendMessage(made.id, "user", "hi"); }, Kind::status, 503);
    expectError([&] { return store->deleteSessions({made.id}); }, Kind::status, 503);
    // The failed delete must not take the session off the local list, since the backend still has
    // it.
    EXPECT_EQ(store->sessions().size(), 1u);
    // Not wrapped in expectError: a failed load throws nothing, keeps the one known session and
    // still resets the loading flag.
    run(store->loadSessions());
    EXPECT_EQ(store->sessions().size(), 1u);
    EXPECT_FALSE(store->isLoading());
}

TEST_F(UltraContextClientTest, ListAnswersAreReadUnderDataOrAsABareArray) {
    struct Case {
        std::string body;
        std::optional<std::size_t> sessions;  // nothing: the reading fails
    };
    // Reading is strict about the shape: an object without "data", or with another member beside
    // it, fails, and one entry without an id fails the whole list.
    const std::vector<Case> cases = {
        {"[]", 0},
        {R"({"data": []})", 0},
        {R"({"data": [{"id": "a"}, {"id": "b"}]})", 2},
        {R"([{"id": "a"}])", 1},
        {"{}", std::nullopt},
        {R"({"data": [], "count": 3})", std::nullopt},
        {R"({"data": [{"title": "no id"}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        try {
            auto list = UltraContextClient::decodeList(c.body);
            // An empty optional never equals a size, so a case meant to fail is also reported when
            // it decodes; the catch covers the opposite mistake.
            EXPECT_EQ(c.sessions, list.size()) << c.body;
        } catch (const DecodingError&) {
            EXPECT_FALSE(c.sessions) << c.body;
        }
    }
}

TEST_F(UltraContextClientTest, SessionsDecodeLenientlyAndNameThemselves) {
    auto decode = [](std::string_view text) { return UltraContextSession::fromJson(json::parse(text)); };
    auto plain = decode(R"({"id": "abc"})");
    EXPECT_TRUE(plain.messages.empty());
    EXPECT_FALSE(plain.hasImage);
    EXPECT_FALSE(plain.total);
    // Apart from the id, a malformed field costs just itself. One message without content empties
    // the whole message list, the good one included, and a total given as text reads as absent,
    // yet has_image and version still come through.
    auto odd = decode(R"({"id": "abc", "messages": [{"role": "user", "content": "x"}, {"role": "user"}],
                          "total": "12", "has_image": true, "version": 3})");
    EXPECT_TRUE(odd.messages.empty());
    EXPECT_FALSE(odd.total);
    EXPECT_TRUE(odd.hasImage);
    EXPECT_EQ(odd.version, 3);
    EXPECT_THROW(decode(R"({"title": "no id"})"), DecodingError);

    struct Title {
        std::optional<std::string> title, projectPath;
        std::string id, expected;
    };
    // The title wins unless it is missing or empty, then the part of the path after its last
    // slash, then the first 8 characters of the id. "/work/project/" ends in a slash and so gives
    // an empty name, and the short id "1234" is used whole.
    const std::vector<Title> titles = {
        {"Named", "/a/b", "123456789", "Named"},
        {"", "/work/project", "123456789", "project"},
        {std::nullopt, "/work/project/", "123456789", ""},
        {std::nullopt, "plain", "123456789", "plain"},
        {std::nullopt, std::nullopt, "123456789", "Session 12345678"},
        {std::nullopt, std::nullopt, "1234", "Session 1234"},
    };
    for (const auto& t : titles) {
        UltraContextSession session;
        session.id = t.id;
        session.title = t.title;
        session.projectPath = t.projectPath;
        EXPECT_EQ(session.displayTitle(), t.expected) << t.title.value_or("-") << " " << t.projectPath.value_or("-");
    }

    UltraContextSession written;
    written.id = "abc";
    written.total = 2;
    written.messages.push_back({"user", "hi", std::nullopt});
    // Compared as text, so the order of the keys counts too. Unset optionals such as the title and
    // the message's third field are left out, but has_image is written even when false.
    EXPECT_EQ(json::toText(written.toJson()),
              R"({"id":"abc","messages":[{"role":"user","content":"hi"}],"total":2,"has_image":false})");
}

}  // namespace
}  // namespace bexil::phone
