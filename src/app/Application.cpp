/*
 * Builds the program's services over one runtime and lets the calling thread hand coroutines to
 * the main executor and wait for them. Construction follows the dependencies, with the threads
 * started last; shutdown stops them, drains queued work, and only then lets the sign-in manager
 * go.
 */
#include "app/Application.hpp"

#include "platform/services/PlatformServices.hpp"
#include "platform/XdgDataHome.hpp"
#include "shared/protocol/BexilConfig.hpp"

namespace bexil {

std::optional<ApplicationFolders> ApplicationFolders::fromEnvironment() {
    auto home = absolutePathVariable("HOME");
    if (!home) return std::nullopt;
    ApplicationFolders folders;
    folders.home = *home;
    // With HOME absolute there is always a data folder.
    folders.data = *xdgDataHome();
    return folders;
}

Application::Application(ApplicationFolders folders) : folders_(std::move(folders)) {
    runtime_ = std::make_unique<Runtime>(clock_);
    keychain_ = makeKeychain(folders_.data / "Bexil" / "keychain");
    http_ = std::make_unique<BeastHttpClient>(runtime_->actorContext().get_executor());
    BackendClient::Config config;
    config.projectUrl = BexilConfig::supabaseURL();
    config.anonKey = BexilConfig::supabaseAnonKey();
    backend_ = std::make_unique<BackendClient>(std::move(config), *keychain_, *http_, clock_, runtime_->mainExecutor());
    webAuth_ = makeWebAuthSession(runtime_->mainExecutor());
    // Started only once the members above are set, so no runtime thread runs while they are still
    // being filled.
    runtime_->start();
}

Application::~Application() { shutDown(); }

AuthManager& Application::auth() {
    if (!auth_) auth_ = AuthManager::create(runtime_->mainExecutor(), *backend_, *webAuth_);
    return *auth_;
}

void Application::runOnMain(boost::asio::awaitable<void> work) {
    std::promise<void> result;
    auto done = result.get_future();
    // The handler refers to the local promise, which works because this frame stays blocked in
    // get() until a result or an exception is set.
    boost::asio::co_spawn(runtime_->mainExecutor(), std::move(work), [&result](std::exception_ptr e) {
        if (e)
            result.set_exception(e);
        else
            result.set_value();
    });
    done.get();
}

void Application::shutDown() {
    if (!runtime_) return;
    runtime_->stop();
    // Without threads, the contexts run here until nothing is ready.
    for (int round = 0; round < 100; ++round) {
        if (runtime_->poll() == 0) break;
    }
    auth_.reset();
}

}  // namespace bexil
