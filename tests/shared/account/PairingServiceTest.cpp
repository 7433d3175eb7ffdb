#include "shared/account/PairingService.hpp"

#include "shared/account/AccountFixture.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
using testing::AccountFixture;

// The stand-in's answers, each passed through `rewrite` on its way back.
class RewritingHttpClient final : public HttpClient {
public:
    explicit RewritingHttpClient(HttpClient& inner) : inner_(inner) {}
    asio::awaitable<HttpResponse> send(HttpRequest request) override {
        // Copied into its own string before the request is moved from on the next line, since the
        // rewrite still needs the path once the answer is in.
        std::string path(request.url.path());
        auto exchange = inner_.send(std::move(request));
        auto response = co_await std::move(exchange);
        // With no rewrite set, the answer passes through untouched.
        if (rewrite) rewrite(path, response);
        co_return response;
    }
    // Can be replaced between requests. The tests' lambdas capture locals by reference, so it must
    // not be called after those locals are gone.
    std::function<void(const std::string& path, HttpResponse&)> rewrite;

private:
    // Not owned; the wrapped client must outlive this one.
    HttpClient& inner_;
};

class PairingServiceTest : public AccountFixture {
protected:
    // Inserts a machine row and returns the id the backend gave it. The representation is
    // requested because the id is read from the returned row. Callers sign in first.
    Uuid registerMachine() {
        boost::json::object machine{{"hostname", "studio"}, {"status", "online"}};
        auto row = run(client->insert("machines", machine, WriteOptions{Returning::representation, true}));
        return *parseUuid(row.as_object()["id"].as_string());
    }
    void SetUp() override {
        // The base must run first, because the lines below dereference the client, HTTP client and
        // keychain it provides.
        AccountFixture::SetUp();
        pairing = std::make_unique<PairingService>(io.get_executor(), *client, *http, clock);
        rewriting = std::make_unique<RewritingHttpClient>(*http);
        BackendClient::Config config;
        config.projectUrl = client->projectURL();
        config.anonKey = backend.anonKey();
        // Uses the same project, key, keychain and clock as the fixture, so only the HTTP path
        // differs from the direct service.
        rewritingClient = std::make_unique<BackendClient>(config, *keychain, *rewriting, clock, io.get_executor());
        rewritten = std::make_unique<PairingService>(io.get_executor(), *rewritingClient, *rewriting, clock);
    }
    std::unique_ptr<PairingService> pairing;
    // A service whose answers from the stand-in pass through `rewriting`.
    std::unique_ptr<RewritingHttpClient> rewriting;
    // Members are destroyed in reverse order of declaration, so the service goes before this
    // client, and this client before the HTTP wrapper it was given. Keep that order when adding
    // members.
    std::unique_ptr<BackendClient> rewritingClient;
    std::unique_ptr<PairingService> rewritten;
};

TEST_F(PairingServiceTest, ATokenWithAPlusSurvivesTheScanAndTheClaim) {
    auto session = signedIn();
    auto machineId = registerMachine();
    // Holds the characters most easily lost in a query string: form decoding would turn each plus
    // into a space, and '=' also separates names from values.
    const std::string token = "k+7/Qw==+";
    // The row is written straight into the backend so that the token is fixed rather than
    // generated. It expires five minutes ahead of the test clock, so the claim finds it still
    // valid.
    backend.insertRow(
        "machine_pairings",
        boost::json::object{{"machine_id", uuidLower(machineId)},
                            {"user_id", uuidLower(session.user.id)},
                            {"pairing_token", token},
                            {"connection_code", "PLUSPLUSPLUS"},
                            {"expires_at", formatInternetDateTime(clock.wallNow() + std::chrono::minutes(5))}});
    // What the phone's camera reads off the QR code.
    auto link = PairingService::pairingLink(machineId, token);
    auto parts = PairingService::parsePairingURL(link);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->token, token);
    auto machine = run(pairing->claimPairing(parts->machineId, parts->token));
    EXPECT_EQ(machine.id, machineId);
    // Looks at the token as sent, which shows that neither the link nor the JSON body changed it.
    EXPECT_EQ(json::parse(requestsTo("/functions/v1/claim-machine").back().body).as_object().at("pairing_token"),
              token.c_str());
}

TEST_F(PairingServiceTest, ExpiryIsTheInstantNamedElseFiveMinutesFromNow) {
    using namespace std::chrono;
    signedIn();
    auto machineId = registerMachine();
    const Timestamp ten = sys_days{year{2026} / 3 / 1} + hours{10};
    struct Case {
        std::string expiresAt;
        std::optional<Timestamp> named;  // nothing: now + 300 s
    };
    // An expiry counts only with a date, a time and a zone. 12:00 at +02:00 and 05:00:00.5 at
    // -05:00 are converted to UTC, giving 10:00 and 10:00:00.5. Without a zone the text names no
    // instant, so it falls back like plain nonsense or an empty string.
    const std::vector<Case> cases = {
        {"2026-03-01T10:00:00Z", ten},
        {"2026-03-01T10:00:00.250Z", ten + milliseconds{250}},
        {"2026-03-01T10:00:00.123456+00:00", ten + microseconds{123456}},
        {"2026-03-01T12:00:00+02:00", ten},
        {"2026-03-01T05:00:00.5-05:00", ten + milliseconds{500}},
        {"2026-03-01T10:00:00", std::nullopt},
        {"2026-03-01T10:00:00.250", std::nullopt},
        {"2026-03-01", std::nullopt},
        {"10:00:00Z", std::nullopt},
        {"in five minutes", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expiresAt);
        // Replaced for every case, and limited to the pairing call so that other answers stay as
        // they were.
        rewriting->rewrite = [&](const std::string& path, HttpResponse& response) {
            if (path != "/rest/v1/rpc/create_machine_pairing") return;
            auto answer = json::parse(response.body).as_object();
            answer["expires_at"] = c.expiresAt;
            response.body = json::toText(answer);
        };
        // Moves the fallback by seven seconds per case. An expiry left over from the previous case
        // would then be seven seconds early and fail the comparison.
        clock.advance(seconds{7});
        auto link = run(rewritten->createPairing(machineId));
        EXPECT_EQ(link, PairingService::pairingLink(machineId, *rewritten->currentToken()));
        ASSERT_TRUE(rewritten->expiresAt());
        // The exact comparison relies on the test clock standing still between the call and this
        // check.
        EXPECT_EQ(*rewritten->expiresAt(), c.named.value_or(clock.wallNow() + seconds{300}));
    }
}

TEST_F(PairingServiceTest, AClaimAnsweredWith201IsRefusedEvenWhenItsBodyReportsSuccess) {
    signedIn();
    auto machineId = registerMachine();
    auto parts = PairingService::parsePairingURL(run(rewritten->createPairing(machineId)));
    ASSERT_TRUE(parts);
    // Declared outside the lambda so that the untouched body can be examined after the claim has
    // thrown.
    std::string body;
    rewriting->rewrite = [&](const std::string& path, HttpResponse& response) {
        if (path != "/functions/v1/claim-machine") return;
        body = response.body;
        // Only the status changes, so the refusal can come from nothing else.
        response.status = 201;
    };
    try {
        run(rewritten->claimPairing(parts->machineId, parts->token));
        ADD_FAILURE() << "the claim was taken";
    } catch (const PairingError& e) {
        EXPECT_EQ(e.kind(), PairingError::Case::claimFailed);
        EXPECT_STREQ(e.what(), "Failed to claim machine");
    }
    // The body was the stand-in's success, machine row and all.
    auto answer = json::parse(body).as_object();
    EXPECT_TRUE(answer.at("success").as_bool());
    EXPECT_TRUE(answer.contains("machine"));
    EXPECT_EQ(rewritten->pairingError(), "Failed to claim machine");
    EXPECT_FALSE(rewritten->isPairing());
}

TEST_F(PairingServiceTest, CreatesAPairingAndClaimsItByLinkAndByCode) {
    signedIn();
    auto machineId = registerMachine();
    auto link = run(pairing->createPairing(machineId));
    ASSERT_TRUE(pairing->currentToken());
    // The machine id appears in upper case in the link, and the token follows it.
    EXPECT_EQ(link, "bexil://pair?m=" + uuidUpper(machineId) + "&t=" + *pairing->currentToken());
    ASSERT_TRUE(pairing->currentConnectionCode());
    ASSERT_TRUE(pairing->expiresAt());
    EXPECT_GT(*pairing->expiresAt(), clock.wallNow());
    auto rpc = requestsTo("/rest/v1/rpc/create_machine_pairing").back();
    // Comparing the whole object also proves that no further parameters are sent.
    EXPECT_EQ(json::parse(rpc.body), (boost::json::object{{"p_machine_id", uuidUpper(machineId)}}));

    auto parts = PairingService::parsePairingURL(link);
    ASSERT_TRUE(parts);
    auto machine = run(pairing->claimPairing(parts->machineId, parts->token));
    EXPECT_EQ(machine.id, machineId);
    EXPECT_EQ(machine.hostname, "studio");
    EXPECT_FALSE(pairing->isPairing());
    EXPECT_FALSE(pairing->pairingError());
    auto claim = requestsTo("/functions/v1/claim-machine").back();
    EXPECT_EQ(claim.method, "POST");
    EXPECT_EQ(claim.headers["apikey"], "standin-anon-key");
    EXPECT_EQ(claim.headers["content-type"], "application/json");
    EXPECT_EQ(claim.headers["authorization"], "Bearer " + client->savedSession()->accessToken);

    // By the code as a person types it: lower case, dashed groups.
    run(pairing->generatePairingLink(machineId));
    auto code = *pairing->currentConnectionCode();
    std::string typed = PairingService::formatConnectionCode(code);
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // signed char could produce.
    for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    machine = run(pairing->claimWithCode(typed));
    EXPECT_EQ(machine.id, machineId);
    // The typed text was lower case with dashes, yet the request carries the code exactly as
    // issued, so the service must normalise it before sending.
    EXPECT_EQ(json::parse(requestsTo("/functions/v1/claim-machine").back().body),
              (boost::json::object{{"connection_code", code}}));
}

TEST_F(PairingServiceTest, RefusedClaimsPublishTheirMessage) {
    signedIn();
    struct Case {
        int status;
        bool malformed;
        std::string expected;
    };
    // The backend's own refusal text, else the fallback.
    try {
        run(pairing->claimPairing(uuidUpper(randomUuid()), "nope"));
        ADD_FAILURE();
    } catch (const PairingError& e) {
        EXPECT_EQ(e.kind(), PairingError::Case::claimFailed);
        EXPECT_STREQ(e.what(), "Invalid or expired pairing code");
    }
    EXPECT_EQ(pairing->pairingError(), "Invalid or expired pairing code");
    EXPECT_FALSE(pairing->isPairing());

    // A malformed body offers no message to quote, and a 201 is not accepted as success, so both
    // end in the fallback text.
    for (auto c : {Case{400, true, "Failed to claim machine"}, Case{201, false, "Failed to claim machine"}}) {
        // One remaining use means the fault hits just the next claim and does not leak into the
        // following case.
        backend.injectFault({.pathPrefix = "/functions/v1/claim-machine",
                             .status = c.status,
                             .malformedBody = c.malformed,
                             .remaining = 1});
        try {
            run(pairing->claimWithCode("ABCD-EFGH-IJKL"));
            ADD_FAILURE();
        } catch (const PairingError& e) {
            EXPECT_STREQ(e.what(), c.expected.c_str());
        }
        EXPECT_EQ(pairing->pairingError(), c.expected);
    }
}

// Contrast with a refusal: when no answer arrives from the backend, the exception reaches the
// caller but pairingError stays empty, and isPairing must still be reset.
TEST_F(PairingServiceTest, LocalFailuresLeaveNoPairingError) {
    // Nobody signed in: the session error, and nothing published.
    EXPECT_THROW(run(pairing->claimWithCode("ABCDEFGHIJKL")), BackendError);
    EXPECT_FALSE(pairing->pairingError());
    EXPECT_FALSE(pairing->isPairing());
    // The missing session is noticed before anything is sent to the claim endpoint.
    EXPECT_TRUE(requestsTo("/functions/v1/claim-machine").empty());

    signedIn();
    // The connection drops instead of giving a status, which surfaces as HttpError rather than
    // PairingError.
    backend.injectFault({.pathPrefix = "/functions/v1/claim-machine", .closeConnection = true});
    EXPECT_THROW(run(pairing->claimWithCode("ABCDEFGHIJKL")), HttpError);
    EXPECT_FALSE(pairing->pairingError());
    EXPECT_FALSE(pairing->isPairing());
}

TEST_F(PairingServiceTest, LinksAndCodesAreReadAsWritten) {
    struct LinkCase {
        std::string url;
        std::optional<std::pair<std::string, std::string>> parts;
    };
    // Parameters may come in either order, a path and unknown names are ignored, and the first of
    // two equal names wins. An empty m is accepted, while a missing m or t is not. Percent escapes
    // are decoded but a plus stays a plus. Scheme and host must match exactly, including case.
    std::vector<LinkCase> links = {
        {"bexil://pair?m=ABC&t=tok", std::pair{"ABC", "tok"}},
        {"bexil://pair?t=tok&m=ABC", std::pair{"ABC", "tok"}},
        {"bexil://pair/some/path?m=A&t=B&x=1", std::pair{"A", "B"}},
        {"bexil://pair?m=&t=B", std::pair{"", "B"}},
        {"bexil://pair?m=first&m=second&t=B", std::pair{"first", "B"}},
        {"bexil://pair?m=a%26b&t=c%3Dd", std::pair{"a&b", "c=d"}},
        {"bexil://pair?m=A&t=a+b", std::pair{"A", "a+b"}},
        {"bexil://pair?m=A&t=a%2Bb%20c", std::pair{"A", "a+b c"}},
        {"bexil://pair?m=A", std::nullopt},
        {"bexil://pairing?m=A&t=B", std::nullopt},
        {"https://pair?m=A&t=B", std::nullopt},
        {"Bexil://pair?m=A&t=B", std::nullopt},
        {"bexil://pair", std::nullopt},
    };
    for (auto& c : links) {
        auto got = PairingService::parsePairingURL(c.url);
        ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.url;
        if (got) {
            EXPECT_EQ(got->machineId, c.parts->first) << c.url;
            EXPECT_EQ(got->token, c.parts->second) << c.url;
        }
    }
    struct CodeCase {
        std::string in, out;
    };
    // Dashes are dropped before counting. Exactly twelve characters are upper-cased and grouped in
    // fours; eleven or thirteen come back unchanged, with case and dashes as typed.
    std::vector<CodeCase> codes = {
        {"abcdefghijkl", "ABCD-EFGH-IJKL"}, {"ab-cdefgh-ijkl", "ABCD-EFGH-IJKL"}, {"ABCD-EFGH-IJKL", "ABCD-EFGH-IJKL"},
        {"abcdefghijk", "abcdefghijk"},     {"abc-defghijklm", "abc-defghijklm"},
    };
    for (auto& c : codes) EXPECT_EQ(PairingService::formatConnectionCode(c.in), c.out) << c.in;
    auto id = *parseUuid("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(PairingService::pairingLink(id, "a&b=c"), "bexil://pair?m=6F9619FF-8B86-D011-B42D-00C04FC964FF&t=a&b=c");
}

}  // namespace
}  // namespace bexil
