#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "platform/HttpClient.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/protocol/Machine.hpp"
#include "shared/util/ChangePublisher.hpp"
#include "shared/util/Json.hpp"

namespace bexil {

class PairingError : public std::runtime_error {
public:
    enum class Case { claimFailed, invalidQRCode, expired };

    static PairingError claimFailed(const std::string& message) { return {Case::claimFailed, message}; }
    static PairingError invalidQRCode() { return {Case::invalidQRCode, "Invalid QR code"}; }
    static PairingError expired() { return {Case::expired, "Pairing code has expired"}; }

    Case kind() const noexcept { return case_; }

private:
    PairingError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
    Case case_;
};

struct PairingLinkParts {
    std::string machineId;
    std::string token;
};

// Pairing a phone with this computer's machine row: the computer creates a pending
// pairing and shows it as a link (a QR code) and a connection code; the
// phone claims it with either. Belongs to the main executor; the published
// state changes only there.
class PairingService {
public:
    PairingService(boost::asio::any_io_executor mainExecutor, BackendClient& backend, HttpClient& http, Clock& clock);

    const std::optional<std::string>& currentToken() const noexcept { return currentToken_; }
    const std::optional<std::string>& currentConnectionCode() const noexcept { return currentConnectionCode_; }
    const std::optional<Timestamp>& expiresAt() const noexcept { return expiresAt_; }
    bool isPairing() const noexcept { return isPairing_; }
    const std::optional<std::string>& pairingError() const noexcept { return pairingError_; }
    ChangePublisher& objectWillChange() noexcept { return objectWillChange_; }

    // The pairing link of a new pairing; its token, code and expiry are published.
    boost::asio::awaitable<std::string> createPairing(Uuid machineId);
    boost::asio::awaitable<std::string> generatePairingLink(Uuid machineId);
    boost::asio::awaitable<Machine> claimPairing(std::string machineId, std::string pairingToken);
    boost::asio::awaitable<Machine> claimWithCode(std::string code);
    boost::asio::awaitable<Machine> postClaim(json::StringMap body);

    // "bexil://pair?m=<MACHINE-ID>&t=<token>", the token as received.
    static std::string pairingLink(const Uuid& machineId, std::string_view token);
    static std::optional<PairingLinkParts> parsePairingURL(std::string_view url);
    static std::string formatConnectionCode(std::string_view code);

    static constexpr std::chrono::seconds kClaimTimeout{60};
    static constexpr std::chrono::seconds kFallbackLifetime{300};

private:
    boost::asio::any_io_executor executor_;
    BackendClient& backend_;
    HttpClient& http_;
    Clock& clock_;
    ChangePublisher objectWillChange_;

    std::optional<std::string> currentToken_;
    std::optional<std::string> currentConnectionCode_;
    std::optional<Timestamp> expiresAt_;
    bool isPairing_ = false;
    std::optional<std::string> pairingError_;
};

}  // namespace bexil
