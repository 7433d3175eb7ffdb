/*
 * Gives the account tests a complete client and server pair in one process: a backend on loopback,
 * an HTTP client, a keychain folder and the BackendClient that joins them. SetUp builds them in
 * order of need, and run drives the shared io_context until a coroutine has finished, so tests
 * read as straight-line code. Backend and client take their time from the same manual clock. A
 * macro for expected backend errors completes the set.
 */
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "platform/BeastHttpClient.hpp"
#include "platform/linux/FileKeychain.hpp"
#include "shared/account/BackendClient.hpp"
#include "support/ManualClock.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/standin/StandinBackend.hpp"

namespace bexil::testing {

// The real client, over real HTTP, against the stand-in backend on
// loopback, with the session in a keychain folder of a temp folder. Wall
// time for both sides comes from one virtual clock.
class AccountFixture : public ::testing::Test {
protected:
    AccountFixture() : backend(options(clock)) {}

    static StandinBackend::Options options(ManualClock& clock) {
        StandinBackend::Options o;
        o.clock = &clock;
        return o;
    }

    // The backend starts first, because makeClient asks it for its base URL.
    void SetUp() override {
        backend.start();
        keychain = std::make_unique<FileKeychain>(temp / "keychain");
        http = std::make_unique<BeastHttpClient>(io.get_executor());
        client = makeClient();
    }

    // A further call gives another client over the same keychain, so what one client saved can be
    // looked for by the next.
    std::unique_ptr<BackendClient> makeClient() {
        BackendClient::Config config;
        config.projectUrl = boost::urls::url(boost::urls::parse_uri(backend.baseUrl()).value());
        config.anonKey = backend.anonKey();
        return std::make_unique<BackendClient>(config, *keychain, *http, clock, io.get_executor());
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runAwaitable(io, std::move(task));
    }
    void run(boost::asio::awaitable<void> task) { runAwaitable(io, std::move(task)); }

    // Signs `email` in through the client (creating the account first).
    BackendSession signedIn(const std::string& email = "ada@example.com", const std::string& password = "pw-123456") {
        // The account must be new to the backend here; a test that needs another one passes its
        // own address.
        backend.createUser(email, password);
        return run(client->signIn(email, password));
    }

    // The recorded requests whose path starts with `prefix`.
    std::vector<StandinBackend::RecordedRequest> requestsTo(std::string_view prefix) const {
        std::vector<StandinBackend::RecordedRequest> out;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The recorded order is kept, and back() on the result is the latest request.
        for (auto& r : backend.requests())
            if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

    // The order of these members matters. The backend's options hold the address of the clock, so
    // the clock is built first and destroyed last. The client is declared last and so goes before
    // the keychain, the HTTP client and the io_context it was built on.
    ManualClock clock;
    StandinBackend backend;
    boost::asio::io_context io;
    TempFolder temp;
    std::unique_ptr<FileKeychain> keychain;
    std::unique_ptr<BeastHttpClient> http;
    std::unique_ptr<BackendClient> client;
};

}  // namespace bexil::testing

// Yields the caught error, so a caller can go on to check more than its kind, or nullopt with a
// recorded failure when nothing was thrown. Exceptions of other types pass through. The statement
// is a macro argument, so a comma outside parentheses would split it.
#define EXPECT_BACKEND_ERROR(statement, expectedKind)        \
    [&]() -> std::optional<::bexil::BackendError> {          \
        try {                                                \
            statement;                                       \
        } catch (const ::bexil::BackendError& e) {           \
            EXPECT_EQ(e.kind(), expectedKind) << e.what();   \
            return e;                                        \
        }                                                    \
        ADD_FAILURE() << "no BackendError from " #statement; \
        return std::nullopt;                                 \
    }()
