#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/UpdatePackage.hpp"
#include "app/desktop/UiThread.hpp"
#include "platform/HttpClient.hpp"
#include "shared/util/UserDefaults.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil::desktop {

struct AppUpdate {
    std::string version;
    std::string downloadURL;
    std::optional<std::string> releaseNotes;

    bool operator==(const AppUpdate&) const = default;
};

struct UpdateState {
    enum class Kind { idle, downloading, installing, failed };
    Kind kind = Kind::idle;
    double progress = 0;  // downloading
    std::string message;  // failed

    static UpdateState idle() { return {}; }
    static UpdateState downloading(double p) { return {Kind::downloading, p, {}}; }
    static UpdateState installing() { return {Kind::installing, 0, {}}; }
    static UpdateState failed(std::string m) { return {Kind::failed, 0, std::move(m)}; }
    bool operator==(const UpdateState&) const = default;
};

// What a check learnt.
enum class CheckOutcome { updateAvailable, upToDate, failed, skipped };

// The self-updater: asks the maker's version feed at start and every hour
// for a newer release, remembers a dismissed one, and downloads, verifies
// and installs a release on request. UI thread.
class UpdateChecker {
public:
    // Sends a request and hands the answer (nothing when none came) back on the UI thread.
    using Fetch = std::function<void(HttpRequest, std::function<void(std::optional<HttpResponse>)>)>;
    // Runs `work` repeatedly every `interval`.
    using Repeat = std::function<void(std::chrono::seconds interval, std::function<void()> work)>;

    struct Config {
        // "https://<maker's web host>/api/latest-version".
        boost::urls::url feedURL;
        // The running version; "0.0.0" when the bundle names none.
        std::optional<std::string> bundleVersion;
        UpdatePackage::Setup install;
    };
    static constexpr std::chrono::seconds kCheckInterval{3600};
    static constexpr std::chrono::seconds kRequestTimeout{15};
    static constexpr std::string_view kDismissedKey = "dismissedUpdateVersion";

    UpdateChecker(Config config, UserDefaults& defaults, Fetch fetch, Repeat repeat, UiPost post);

    const std::optional<AppUpdate>& availableUpdate() const noexcept { return availableUpdate_; }
    bool isChecking() const noexcept { return isChecking_; }
    const UpdateState& updateState() const noexcept { return updateState_; }
    const std::string& dismissedVersion() const noexcept { return dismissedVersion_; }
    bool hasUpdate() const { return availableUpdate_ && availableUpdate_->version != dismissedVersion_; }
    std::string currentVersion() const { return config_.bundleVersion.value_or("0.0.0"); }
    ChangePublisher& changes() noexcept { return changes_; }

    // Run right before the application terminates to install.
    std::function<void()> onWillTerminate;
    // Ends the application.
    std::function<void()> terminate;

    void start();
    void check(bool force, std::function<void(CheckOutcome)> done = {});
    void dismissUpdate();
    void downloadAndInstall();

    // True when `remote` is newer than `current`, both dotted integers.
    static bool isNewer(std::string_view remote, std::string_view current);
    // The release a 200 answer names, when it is acceptable: a JSON object
    // with text "version" and "downloadURL", the URL https on `feedHost`.
    static std::optional<AppUpdate> parseFeed(std::string_view body, std::string_view feedHost);

private:
    void setDismissedVersion(std::string version);
    void setState(UpdateState state);
    void fail(std::string message);

    Config config_;
    UserDefaults& defaults_;
    Fetch fetch_;
    Repeat repeat_;
    UiPost post_;
    std::optional<AppUpdate> availableUpdate_;
    bool isChecking_ = false;
    UpdateState updateState_;
    std::string dismissedVersion_;
    bool hasStarted_ = false;
    ChangePublisher changes_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace bexil::desktop
