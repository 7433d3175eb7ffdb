/*
 * Asks the feed for a release, keeps the one found, and on request fetches its package and
 * signature and hands them to UpdatePackage. State changes happen on the UI thread and are
 * announced through changes_; only the progress callback and the install thread run elsewhere, and
 * they come back through the post function. Each callback that outlives its call holds a weak
 * pointer to alive_ and tests it before touching the object. An install ends with the application
 * terminating, since the installer script waits for that.
 */
#include "app/desktop/UpdateChecker.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "platform/PathStatus.hpp"

namespace bexil::desktop {
namespace {

// Pieces that are empty or not whole integers are left out, not read as zero: "1.2-beta.3" gives 1
// and 3, and "beta" gives nothing.
std::vector<std::int64_t> versionParts(std::string_view text) {
    std::vector<std::int64_t> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        auto part = text.substr(start, end - start);
        if (!part.empty()) {
            // One leading sign, then decimal digits only, within 64 bits.
            auto digits = part;
            bool negative = false;
            if (digits.front() == '+' || digits.front() == '-') {
                negative = digits.front() == '-';
                digits.remove_prefix(1);
            }
            std::uint64_t magnitude = 0;
            // For an unsigned target from_chars takes no sign, so a second one as in "+-5" fails,
            // as does a number beyond 64 bits.
            auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            bool whole = !digits.empty() && error == std::errc() && ptr == digits.data() + digits.size();
            constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
            // The lowest 64-bit value has a magnitude one above the highest, so that magnitude
            // passes only with a minus; the unsigned subtraction then wraps to the right bits.
            if (whole && (magnitude <= kMax || (negative && magnitude == kMax + 1)))
                parts.push_back(negative ? static_cast<std::int64_t>(0 - magnitude)
                                         : static_cast<std::int64_t>(magnitude));
        }
        start = end + 1;
    }
    return parts;
}

}  // namespace

UpdateChecker::UpdateChecker(Config config, UserDefaults& defaults, Fetch fetch, Repeat repeat, UiPost post)
    : config_(std::move(config)),
      defaults_(defaults),
      fetch_(std::move(fetch)),
      repeat_(std::move(repeat)),
      post_(std::move(post)) {
    // A dismissal from an earlier run still holds; an empty string stands for none.
    dismissedVersion_ = defaults_.string(kDismissedKey).value_or("");
}

// Compares number by number, not as text: 1.10 is newer than 1.9. Missing trailing parts count as
// zero, so 1.2 and 1.2.0 are equal. A version without a single usable number is never newer, nor
// is anything newer than it.
bool UpdateChecker::isNewer(std::string_view remote, std::string_view current) {
    auto r = versionParts(remote);
    auto c = versionParts(current);
    if (r.empty() || c.empty()) return false;
    for (std::size_t i = 0; i < std::max(r.size(), c.size()); ++i) {
        auto a = i < r.size() ? r[i] : 0;
        auto b = i < c.size() ? c[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

std::optional<AppUpdate> UpdateChecker::parseFeed(std::string_view body, std::string_view feedHost) {
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    if (ec || !value.is_object()) return std::nullopt;
    auto& object = value.as_object();
    auto* version = object.if_contains("version");
    auto* download = object.if_contains("downloadURL");
    if (!version || !version->is_string() || !download || !download->is_string()) return std::nullopt;
    std::string downloadText(download->as_string());
    auto url = boost::urls::parse_uri(downloadText);
    // The download must come from the very host that served the feed; a subdomain does not match.
    if (!url || url->scheme() != "https" || !url->has_authority() || url->host() != feedHost) return std::nullopt;
    AppUpdate update{std::string(version->as_string()), downloadText, std::nullopt};
    // Notes are optional: when missing or not text they are dropped and the release still counts.
    if (auto* notes = object.if_contains("releaseNotes"); notes && notes->is_string())
        update.releaseNotes = std::string(notes->as_string());
    return update;
}

void UpdateChecker::start() {
    if (hasStarted_) return;
    // Set before the first check, so that a second call cannot add another timer.
    hasStarted_ = true;
    check(false);
    // alive_ is the last member declared and so the first destroyed; once it is gone the pointer
    // has expired and the timer's work does nothing.
    std::weak_ptr<char> alive = alive_;
    repeat_(kCheckInterval, [this, alive] {
        if (!alive.expired()) check(false);
    });
}

// Saves but does not notify; the callers do that once their own changes are complete.
void UpdateChecker::setDismissedVersion(std::string version) {
    dismissedVersion_ = std::move(version);
    defaults_.setString(kDismissedKey, dismissedVersion_);
}

void UpdateChecker::check(bool force, std::function<void(CheckOutcome)> done) {
    // One request at a time. A forced check that arrives meanwhile is skipped too, and leaves the
    // dismissal in place.
    if (isChecking_) {
        if (done) done(CheckOutcome::skipped);
        return;
    }
    isChecking_ = true;
    // A check the user asks for must be able to show a dismissed release again.
    if (force) setDismissedVersion("");
    changes_.notify();
    HttpRequest request;
    request.method = "GET";
    request.url = config_.feedURL;
    request.timeout = kRequestTimeout;
    std::weak_ptr<char> alive = alive_;
    std::string host(config_.feedURL.host());
    fetch_(std::move(request), [this, alive, host, done = std::move(done)](std::optional<HttpResponse> answer) {
        if (alive.expired()) return;
        // Stays so when there is no answer, another status or an unusable body; a release found
        // earlier is then kept.
        auto outcome = CheckOutcome::failed;
        if (answer && answer->status == 200) {
            if (auto update = parseFeed(answer->body, host)) {
                if (isNewer(update->version, currentVersion())) {
                    availableUpdate_ = std::move(*update);
                    outcome = CheckOutcome::updateAvailable;
                } else {
                    availableUpdate_.reset();
                    outcome = CheckOutcome::upToDate;
                }
            }
        }
        // Cleared before the listeners and `done` run, so either may start the next check.
        isChecking_ = false;
        changes_.notify();
        if (done) done(outcome);
    });
}

void UpdateChecker::dismissUpdate() {
    if (!availableUpdate_) return;
    // The release stays in availableUpdate_; hasUpdate turns false because the versions match.
    // With 1.4 dismissed, a feed naming 1.5 makes it true again.
    setDismissedVersion(availableUpdate_->version);
    changes_.notify();
}

void UpdateChecker::setState(UpdateState state) {
    updateState_ = std::move(state);
    changes_.notify();
}

void UpdateChecker::fail(std::string message) { setState(UpdateState::failed(std::move(message))); }

// Runs as a chain: package, then signature, then a thread that verifies and unpacks, then
// termination. A break in the chain ends in the failed state, from which a new call may start
// over.
void UpdateChecker::downloadAndInstall() {
    if (!availableUpdate_) return;
    if (updateState_.kind == UpdateState::Kind::downloading || updateState_.kind == UpdateState::Kind::installing)
        return;
    auto downloadText = availableUpdate_->downloadURL;
    std::weak_ptr<char> alive = alive_;
    setState(UpdateState::downloading(0));
    auto folder = config_.install.appPath.parent_path();
    // The installer renames the bundle within this folder, so a folder that cannot be written to
    // is reported before anything is downloaded.
    if (!isWritableFolder(folder.string())) {
        fail("No write permission to " + folder.string() + ". Try moving Bexil to ~/Applications.");
        return;
    }
    auto url = boost::urls::parse_uri(downloadText);
    if (!url) {
        fail(std::string(UpdatePackage::kDownloadFailed));
        return;
    }
    HttpRequest package;
    package.url = *url;
    package.timeout = std::chrono::minutes(10);
    // The client reports from its own thread; one post per new permille keeps
    // the UI thread from being flooded.
    auto shown = std::make_shared<std::atomic<int>>(0);
    package.onProgress = [this, alive, shown, post = post_](std::uint64_t received, std::uint64_t total) {
        if (total == 0) return;
        // Capped at the total, so the result stays within 0 to 1000: 1,500,000 of 4,000,000 bytes
        // gives 375, shown as 0.375.
        auto permille = static_cast<int>(std::min<std::uint64_t>(received, total) * 1000 / total);
        // exchange returns the previous value; an equal one means this step has already been
        // posted.
        if (shown->exchange(permille) == permille) return;
        post([this, alive, permille] {
            // A queued report may arrive after the download has ended and must not turn installing
            // or failed back into downloading.
            if (alive.expired() || updateState_.kind != UpdateState::Kind::downloading) return;
            setState(UpdateState::downloading(permille / 1000.0));
        });
    };
    HttpRequest signature;
    signature.url = *url;
    // The signature lies beside the package: a path ending in "app.tar.gz" becomes
    // "app.tar.gz.sig".
    signature.url.set_path(std::string(url->path()) + ".sig");
    signature.timeout = std::chrono::minutes(1);
    fetch_(std::move(package), [this, alive, signature](std::optional<HttpResponse> tarball) mutable {
        if (alive.expired()) return;
        if (!tarball || tarball->status != 200) {
            fail(std::string(UpdatePackage::kDownloadFailed));
            return;
        }
        fetch_(std::move(signature), [this, alive, body = std::move(tarball->body)](std::optional<HttpResponse> sig) {
            if (alive.expired()) return;
            if (!sig || sig->status != 200) {
                fail(std::string(UpdatePackage::kDownloadFailed));
                return;
            }
            setState(UpdateState::installing());
            // Verifying and unpacking block; they run off the UI thread.
            auto setup = config_.install;
            // prepare then measures the package against the same version the feed was compared
            // with.
            setup.runningVersion = currentVersion();
            // The thread works on its own copies and leaves `this` to the posted function, as the
            // checker may be gone by the time it finishes.
            std::thread([this, alive, setup = std::move(setup), body, signature = std::move(sig->body), post = post_] {
                std::optional<std::string> failure;
                UpdatePackage::Prepared prepared;
                try {
                    prepared = UpdatePackage::prepare(setup, body, signature);
                    UpdatePackage::launchInstaller(setup, prepared);
                } catch (const UpdateFailure& e) {
                    failure = e.what();
                    std::error_code ec;
                    // Set only if prepare succeeded and launchInstaller threw; when prepare
                    // throws, it has already removed its folder.
                    if (!prepared.workFolder.empty()) std::filesystem::remove_all(prepared.workFolder, ec);
                }
                post([this, alive, failure] {
                    if (alive.expired()) return;
                    if (failure) {
                        fail(*failure);
                        return;
                    }
                    // The script is already waiting for this process to exit, so the last work
                    // before the end is done here, then the application is ended.
                    if (onWillTerminate) onWillTerminate();
                    if (terminate) terminate();
                });
            }).detach();
        });
    });
}

}  // namespace bexil::desktop
