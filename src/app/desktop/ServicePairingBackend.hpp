#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/desktop/DesktopServices.hpp"
#include "app/desktop/UiThread.hpp"
#include "platform/Clock.hpp"
#include "platform/HttpClient.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/account/PairingService.hpp"

namespace bexil::desktop {

// One pairing view's conversation with the backend: a PairingService of
// its own on the main actor, and the claim query of "machine_pairings".
class ServicePairingBackend final : public PairingBackend {
public:
    // `shown` hears each new pairing's token and code on the main actor.
    using PairingShown = std::function<void(const std::string& token, const std::string& connectionCode)>;
    ServicePairingBackend(boost::asio::any_io_executor main, BackendClient& backend, HttpClient& http, Clock& clock,
                          UiPost post, PairingShown shown = {});

    void createPairing(Uuid machineId, std::function<void(std::optional<CreatedPairing>)> done) override;
    void pendingPairings(Uuid machineId, std::string token,
                         std::function<void(std::optional<std::size_t>)> done) override;

private:
    boost::asio::any_io_executor main_;
    BackendClient& backend_;
    std::shared_ptr<PairingService> service_;
    UiPost post_;
    PairingShown shown_;
};

}  // namespace bexil::desktop
