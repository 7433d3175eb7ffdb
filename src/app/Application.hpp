#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "daemon/core/Runtime.hpp"
#include "platform/BeastHttpClient.hpp"
#include "platform/Clock.hpp"
#include "platform/Keychain.hpp"
#include "platform/WebAuthSession.hpp"
#include "shared/account/AuthManager.hpp"
#include "shared/account/BackendClient.hpp"

namespace bexil {

// Where the program keeps its state: all of it under the user's home and
// XDG folders, so a run is isolated by setting HOME, XDG_DATA_HOME and
// XDG_CONFIG_HOME.
struct ApplicationFolders {
    std::filesystem::path home;
    // $XDG_DATA_HOME, else ~/.local/share; holds "Bexil/".
    std::filesystem::path data;

    // From the environment; nothing when HOME is not an absolute path.
    static std::optional<ApplicationFolders> fromEnvironment();
};

// What every command of the program works with: the clock, the execution
// contexts, the keychain, the HTTP client, the backend client and the
// sign-in manager. The backend comes from the bundle's build configuration.
// The runtime's threads run from construction until shutDown().
class Application {
public:
    explicit Application(ApplicationFolders folders);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    const ApplicationFolders& folders() const noexcept { return folders_; }
    Runtime& runtime() noexcept { return *runtime_; }
    Clock& clock() noexcept { return clock_; }
    const std::shared_ptr<Keychain>& keychain() const noexcept { return keychain_; }
    HttpClient& http() noexcept { return *http_; }
    BackendClient& backend() noexcept { return *backend_; }
    BrowserWebAuthSession& webAuth() noexcept { return *webAuth_; }
    // Made on first use; it checks the saved session as it starts.
    AuthManager& auth();

    // Runs `work` on the main actor and waits for it here; rethrows its
    // exception. Not from the main actor's own thread.
    template <class T>
    T runOnMain(boost::asio::awaitable<T> work) {
        std::promise<T> result;
        auto done = result.get_future();
        boost::asio::co_spawn(runtime_->mainExecutor(), std::move(work), [&result](std::exception_ptr e, T value) {
            if (e)
                result.set_exception(e);
            else
                result.set_value(std::move(value));
        });
        return done.get();
    }
    void runOnMain(boost::asio::awaitable<void> work);
    // Calls `fn` on the main actor without waiting; its result comes later.
    template <class F>
    auto startOnMain(F fn) -> std::future<decltype(fn())> {
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
        auto result = task->get_future();
        boost::asio::post(runtime_->mainExecutor(), [task] { (*task)(); });
        return result;
    }
    // Calls `fn` on the main actor and gives its result here.
    template <class F>
    auto callOnMain(F fn) -> decltype(fn()) {
        return startOnMain(std::move(fn)).get();
    }

    // Stops the threads and runs what is left of the queued work, so nothing
    // that refers to the services outlives them.
    void shutDown();

private:
    ApplicationFolders folders_;
    SystemClock clock_;
    // Goes last: the services below hold its executors and sockets.
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<Keychain> keychain_;
    std::unique_ptr<BeastHttpClient> http_;
    std::unique_ptr<BackendClient> backend_;
    std::unique_ptr<BrowserWebAuthSession> webAuth_;
    std::shared_ptr<AuthManager> auth_;
};

}  // namespace bexil
