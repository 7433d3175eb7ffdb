#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/Presence.hpp"
#include "daemon/core/RelayLink.hpp"
#include "daemon/core/SecureChannels.hpp"
#include "daemon/core/families/PacketRoute.hpp"
#include "daemon/core/families/SudoPasswordManager.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil {

// The two requests the end-to-end channels answer: the relay phone's key
// exchange, answered unsealed and vouched for by the machine key, and the
// sudo password, accepted only sealed with the key of the road it came on.
// Main actor.
class ChannelRequests {
public:
    ChannelRequests(DaemonContext& daemon, SecureChannels& channels, Presence& presence,
                    std::shared_ptr<RelayLink> relay, std::shared_ptr<SudoPasswordManager> sudo);

    PacketRoutes routes();

    boost::asio::awaitable<void> handleKeyExchange(WSPacket packet, std::string clientId);
    boost::asio::awaitable<void> handleSudoResponse(WSPacket packet, std::string clientId);

private:
    DaemonContext& daemon_;
    SecureChannels& channels_;
    Presence& presence_;
    std::shared_ptr<RelayLink> relay_;
    std::shared_ptr<SudoPasswordManager> sudo_;
};

}  // namespace bexil
