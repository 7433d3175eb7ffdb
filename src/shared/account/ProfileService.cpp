/*
 * Keeps one published profile in step with the backend row of the signed-in user. Reads replace
 * the published value, and column updates write to the backend first and change the local copy
 * after success. Work is moved to the main executor through runOn, so the steps between two awaits
 * do not interleave with other work there, but state can change across an await. E-mail and
 * account deletion call backend functions and take their data from the profile or the session.
 */
#include "shared/account/ProfileService.hpp"

#include "shared/util/UnicodeText.hpp"
#include "shared/util/DomainError.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTable = "profiles";

// A missing key or a value that is not a string gives an empty string, so incomplete sign-in
// metadata does not stop the upsert.
std::string metadataText(const boost::json::object& metadata, std::string_view key) {
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

}  // namespace

ProfileService::ProfileService(asio::any_io_executor mainExecutor, BackendClient& backend, HttpClient& http,
                               Clock& clock)
    : executor_(std::move(mainExecutor)), backend_(backend), http_(http), clock_(clock) {}

asio::awaitable<void> ProfileService::fetchProfile() {
    auto op1 = runOn(executor_, [this]() -> asio::awaitable<void> {
        publish(objectWillChange_, isLoading_, true);
        std::optional<BackendSession> session;
        try {
            session = co_await backend_.session();
        } catch (const std::exception&) {
            // Nobody signed in: there is no profile to read.
        }
        if (session) {
            // Noted in the handler and acted on after it, because C++ does not allow co_await
            // inside a catch block.
            bool missing = false;
            try {
                SelectQuery query;
                query.filters.push_back(Filter::eq("id", uuidUpper(session->user.id)));
                auto row = co_await backend_.selectSingle<Profile>(kTable, std::move(query));
                publish(objectWillChange_, profile_, std::move(row));
            } catch (const BackendError& e) {
                missing = BackendClient::isNoRows(e);
            } catch (const std::exception&) {
                // A row that reads badly stays as it was: an upsert would overwrite it.
            }
            // Only a row that is not there yet is created: after any other
            // failure an upsert would overwrite the stored name and avatar.
            if (missing) co_await upsertOnMain();
        }
        // Also reached without a session and after the failures caught above, so the loading flag
        // does not stick.
        publish(objectWillChange_, isLoading_, false);
    });
    co_await std::move(op1);
}

asio::awaitable<void> ProfileService::upsertProfile() {
    // Adds the move to the main executor; fetchProfile is already there and awaits upsertOnMain
    // directly.
    auto op2 = runOn(executor_, [this]() -> asio::awaitable<void> { co_await upsertOnMain(); });
    co_await std::move(op2);
}

// Must be started on the main executor, since it publishes without moving there itself.
asio::awaitable<void> ProfileService::upsertOnMain() {
    try {
        auto session = co_await backend_.session();
        auto& user = session.user;
        boost::json::object row;
        row["id"] = uuidUpper(user.id);
        row["email"] = user.email.value_or("");
        row["display_name"] = metadataText(user.userMetadata, "full_name");
        row["avatar_url"] = metadataText(user.userMetadata, "avatar_url");
        WriteOptions options;
        // Asks for the stored row back as a single object, so what gets published is the backend's
        // version, including columns not sent here.
        options.returning = Returning::representation;
        options.single = true;
        auto stored = co_await backend_.upsert(kTable, std::move(row), options);
        publish(objectWillChange_, profile_, BackendClient::decodeRow<Profile>(stored));
    } catch (const std::exception&) {
        // The profile stays as it was; no caller hears of a failed upsert.
    }
}

// Shared path of the column setters: change goes to the backend, and apply makes the same edit on
// the local copy. The two must describe the same column, or the published profile drifts from the
// stored row.
template <class Apply>
asio::awaitable<void> ProfileService::updateColumn(boost::json::object change, Apply apply) {
    auto op3 =
        runOn(executor_, [this, change = std::move(change), apply = std::move(apply)]() -> asio::awaitable<void> {
            // The row's id comes from the loaded profile, so before a successful fetch or upsert
            // nothing is sent.
            if (!profile_) co_return;
            std::vector<Filter> filters;
            filters.push_back(Filter::eq("id", uuidUpper(profile_->id)));
            try {
                co_await backend_.update(kTable, change, std::move(filters));
            } catch (const std::exception&) {
                co_return;
            }
            // Checked again because the profile may have been cleared while the update was
            // suspended, for example by deleteAccount.
            if (!profile_) co_return;
            // Copied after the await, not before. If a name and a language update overlap, the
            // later one to finish starts from the profile that already holds the other's change,
            // so neither is lost.
            auto updated = *profile_;
            apply(updated);
            publish(objectWillChange_, profile_, std::move(updated));
        });
    co_await std::move(op3);
}

asio::awaitable<void> ProfileService::updateDisplayName(std::string name) {
    boost::json::object change;
    // The name is copied into both the request and the lambda, since the local edit runs after the
    // request has finished.
    change["display_name"] = name;
    auto apply = [name](Profile& p) { p.displayName = name; };
    auto op = updateColumn(std::move(change), std::move(apply));
    co_await std::move(op);
}

asio::awaitable<void> ProfileService::updateVoiceLanguage(std::string language) {
    boost::json::object change;
    change["voice_language"] = language;
    auto apply = [language](Profile& p) { p.voiceLanguage = language; };
    auto op = updateColumn(std::move(change), std::move(apply));
    co_await std::move(op);
}

asio::awaitable<void> ProfileService::updateAgentPermissions(Profile::AgentPermissions permissions) {
    boost::json::object change;
    change["agent_permissions"] = json::toObject(permissions);
    auto apply = [permissions](Profile& p) { p.agentPermissions = permissions; };
    auto op = updateColumn(std::move(change), std::move(apply));
    co_await std::move(op);
}

asio::awaitable<void> ProfileService::markOnboarded() {
    boost::json::object change;
    change["onboarded"] = true;
    auto apply = [](Profile& p) { p.onboarded = true; };
    auto op = updateColumn(std::move(change), std::move(apply));
    co_await std::move(op);
}

asio::awaitable<void> ProfileService::sendEmail(std::string emailType) {
    auto op4 = runOn(executor_, [this, emailType = std::move(emailType)]() -> asio::awaitable<void> {
        // An empty address is possible: upsertOnMain stores "" when the user has no e-mail.
        if (!profile_ || profile_->email.empty()) co_return;
        // Built once before the loop, so both attempts send the same data even if the profile
        // changes during the pause.
        boost::json::object body;
        body["email_type"] = emailType;
        body["email"] = profile_->email;
        body["display_name"] = profile_->displayName.value_or("");
        // Attempt 0 runs at once and attempt 1 after kEmailRetryDelay; a success leaves through
        // co_return, so the second is not made.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt == 1) {
                try {
                    co_await sleepFor(clock_, kEmailRetryDelay);
                } catch (const boost::system::system_error&) {
                    // A cancelled pause retries at once.
                }
            }
            try {
                co_await backend_.invokeFunction("send-email", body);
                co_return;
            } catch (const std::exception&) {
                // The second attempt follows; after it the e-mail is given up.
            }
        }
    });
    co_await std::move(op4);
}

asio::awaitable<void> ProfileService::deleteAccount() {
    auto op5 = runOn(executor_, [this]() -> asio::awaitable<void> {
        // Refreshing comes first, so the request carries the token from that refresh; if it
        // throws, no deletion request is sent.
        auto session = co_await backend_.refreshSession();
        HttpRequest request;
        request.method = "POST";
        request.url = backend_.projectEndpoint({"functions", "v1", "delete-account"});
        request.timeout = kDeleteTimeout;
        request.headers.push_back({"Content-Type", "application/json"});
        request.headers.push_back({"Authorization", "Bearer " + session.accessToken});
        request.headers.push_back({"apikey", backend_.anonKey()});
        request.body = "{}";
        auto response = co_await http_.send(std::move(request));
        if (response.status >= 200 && response.status <= 299) {
            // The profile is cleared on a 2xx answer alone; a refusal or a transport error keeps
            // it.
            publish(objectWillChange_, profile_, std::nullopt);
            co_return;
        }
        // Bytes that are not valid UTF-8 are kept out of the message. A 500 with the body "busy"
        // reads "Failed to delete account: busy".
        auto text = isValidUtf8(response.body) ? response.body : std::string("Unknown error");
        throw DomainError("ProfileService", response.status, "Failed to delete account: " + text);
    });
    co_await std::move(op5);
}

}  // namespace bexil
