#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "platform/HttpClient.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/protocol/Profile.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil {

// The signed-in user's row of `profiles`, published, and the account's
// e-mail and deletion functions. Belongs to the main executor. Only
// deleteAccount() reports failure; the other operations drop theirs and
// leave the published profile as it was.
class ProfileService {
public:
    ProfileService(boost::asio::any_io_executor mainExecutor, BackendClient& backend, HttpClient& http, Clock& clock);

    const std::optional<Profile>& profile() const noexcept { return profile_; }
    bool isLoading() const noexcept { return isLoading_; }
    ChangePublisher& objectWillChange() noexcept { return objectWillChange_; }

    // Reads the row; creates it from the auth user when there is none yet.
    boost::asio::awaitable<void> fetchProfile();
    boost::asio::awaitable<void> updateDisplayName(std::string name);
    boost::asio::awaitable<void> updateVoiceLanguage(std::string language);
    boost::asio::awaitable<void> updateAgentPermissions(Profile::AgentPermissions permissions);
    // One retry after 3 s, then silence.
    boost::asio::awaitable<void> sendEmail(std::string emailType);
    // Throws the refresh or transport error unchanged, or DomainError
    // ("ProfileService", status, "Failed to delete account: <body>").
    boost::asio::awaitable<void> deleteAccount();
    boost::asio::awaitable<void> markOnboarded();
    boost::asio::awaitable<void> upsertProfile();

    static constexpr std::chrono::seconds kEmailRetryDelay{3};
    static constexpr std::chrono::seconds kDeleteTimeout{60};

private:
    template <class Apply>
    boost::asio::awaitable<void> updateColumn(boost::json::object change, Apply apply);
    boost::asio::awaitable<void> upsertOnMain();

    boost::asio::any_io_executor executor_;
    BackendClient& backend_;
    HttpClient& http_;
    Clock& clock_;
    ChangePublisher objectWillChange_;
    std::optional<Profile> profile_;
    bool isLoading_ = false;
};

}  // namespace bexil
