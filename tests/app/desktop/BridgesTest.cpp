#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "app/desktop/AccountBridge.hpp"
#include "app/desktop/LoopbackFetch.hpp"
#include "app/desktop/OffscreenApp.hpp"
#include "app/desktop/ServicePairingBackend.hpp"
#include "shared/account/AccountFixture.hpp"
#include "support/ScriptedWebAuthSession.hpp"

namespace bexil::desktop {
namespace {

// The real sign-in manager and backend client on a main actor thread of
// their own, against the stand-in backend; the bridges hand their results
// to the Qt thread.
class BridgesTest : public testing::AccountFixture {
protected:
    // The base fixture is prepared before the thread starts running io. The QApplication is
    // created from the test thread, which is also the one that waitUntil pumps.
    void SetUp() override {
        testing::AccountFixture::SetUp();
        testing::offscreenApp();
        thread = std::thread([this] { io.run(); });
    }
    // Dropping the guard is not enough while handlers are pending, so stop() makes run() return
    // regardless. The join must come before the members are destroyed, because a joinable
    // std::thread ends the program in its destructor.
    void TearDown() override {
        work.reset();
        io.stop();
        thread.join();
    }
    // Runs fn on the io thread and blocks for its result; an exception from fn is rethrown here
    // through the future. The posted handler holds the task by reference, so waiting in get() is
    // what keeps it alive. Calling this from the io thread would wait for itself.
    template <class F>
    auto onMain(F fn) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(io, [&task] { task(); });
        return result.get();
    }

    // Keeps run() from returning whenever the queue is briefly empty; later posts would otherwise
    // find no thread to run them.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    testing::ScriptedWebAuthSession sheet;
};

TEST_F(BridgesTest, AccountBridgeMirrorsTheSignInAndDeletesTheAccount) {
    backend.createUser("ada@example.com", "pw-123456");
    auto auth = onMain([&] { return AuthManager::create(io.get_executor(), *client, sheet); });
    auto profile = std::make_shared<ProfileService>(io.get_executor(), *client, *http, clock);
    {
        // The bridge lives in an inner block so that it is gone before auth is reset at the end.
        AccountBridge account(io.get_executor(), auth, profile, qtUiPost());
        int notices = 0;
        auto subscription = account.changes().subscribe([&] { ++notices; });
        ASSERT_TRUE(testing::waitUntil([&] { return !account.isLoading(); }));
        EXPECT_FALSE(account.isAuthenticated());

        account.signIn("ada@example.com", "wrong");
        // Waiting for the error and for loading to end makes sure the failed attempt is over
        // before the next signIn().
        ASSERT_TRUE(testing::waitUntil([&] { return account.errorMessage().has_value() && !account.isLoading(); }));
        EXPECT_FALSE(account.isAuthenticated());
        account.signIn("ada@example.com", "pw-123456");
        ASSERT_TRUE(testing::waitUntil([&] { return account.isAuthenticated(); }));
        EXPECT_EQ(account.email(), "ada@example.com");
        EXPECT_FALSE(account.errorMessage());
        EXPECT_GT(notices, 0);

        // The outer optional says whether the callback has run, the inner one carries its error.
        // An engaged outer with an empty inner value therefore means success.
        std::optional<std::optional<std::string>> deleted;
        account.deleteAccount([&](std::optional<std::string> error) { deleted = error; });
        ASSERT_TRUE(testing::waitUntil([&] { return deleted.has_value(); }));
        EXPECT_EQ(*deleted, std::nullopt);
        bool signedOut = false;
        account.signOut([&] { signedOut = true; });
        ASSERT_TRUE(testing::waitUntil([&] { return signedOut && !account.isAuthenticated(); }));
        // Without a session the call must still answer, and with an error.
        std::optional<std::optional<std::string>> again;
        account.deleteAccount([&](std::optional<std::string> error) { again = error; });
        ASSERT_TRUE(testing::waitUntil([&] { return again.has_value(); }));
        EXPECT_TRUE(again->has_value());
    }
    // Drops the test's reference on the io thread, the same thread the manager was created on.
    onMain([&] {
        auth.reset();
        return 0;
    });
}

TEST_F(BridgesTest, PairingBackendSeesThePhonesClaim) {
    auto session = signedIn();
    auto machine = randomUuid();
    backend.insertRow("machines", boost::json::object{{"id", uuidLower(machine)},
                                                      {"user_id", uuidLower(session.user.id)},
                                                      {"hostname", "Test"},
                                                      {"status", "online"}});
    ServicePairingBackend pairing(io.get_executor(), *client, *http, clock, qtUiPost());
    std::optional<std::optional<CreatedPairing>> created;
    pairing.createPairing(machine, [&](std::optional<CreatedPairing> p) { created = p; });
    ASSERT_TRUE(testing::waitUntil([&] { return created.has_value(); }));
    ASSERT_TRUE(created->has_value());
    auto& made = **created;
    // The link carries the machine id in upper case, although the row inserted above has it in
    // lower case.
    EXPECT_EQ(made.link, "bexil://pair?m=" + uuidUpper(machine) + "&t=" + made.token);
    ASSERT_TRUE(made.connectionCode);

    // Asks how many rows still wait for a claim on this token. A failed query gives nullopt; so
    // does a timeout, which also fails the expectation inside.
    auto pending = [&] {
        std::optional<std::optional<std::size_t>> rows;
        pairing.pendingPairings(machine, made.token, [&](std::optional<std::size_t> n) { rows = n; });
        EXPECT_TRUE(testing::waitUntil([&] { return rows.has_value(); }));
        return rows.value_or(std::nullopt);
    };
    EXPECT_EQ(pending(), 1u);
    auto phone = std::make_shared<PairingService>(io.get_executor(), *client, *http, clock);
    std::promise<void> claimed;
    boost::asio::co_spawn(io, phone->claimPairing(uuidUpper(machine), made.token), [&](std::exception_ptr e, Machine) {
        EXPECT_FALSE(e);
        claimed.set_value();
    });
    // Blocking without pumping Qt events works here, because the claim completes on the io thread.
    claimed.get_future().wait();
    EXPECT_EQ(pending(), 0u);

    // A server error must come out as no answer. Reported as 0 it would look like a claim.
    backend.injectFault({"/rest/v1/machine_pairings", 500});
    EXPECT_EQ(pending(), std::nullopt);
}

}  // namespace
}  // namespace bexil::desktop
