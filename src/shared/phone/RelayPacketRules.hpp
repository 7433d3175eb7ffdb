#pragma once

#include "shared/protocol/WSAction.hpp"

namespace bexil::phone {

// What may travel unsealed through the relay: the link itself and the key exchange.
inline bool mayLeavePlainThroughRelay(WSAction action) {
    return action == WSAction::auth || action == WSAction::e2eEncrypted || action == WSAction::e2eKeyExchange ||
           action == WSAction::ping || action == WSAction::pong;
}

// All that may arrive plain from the relay: the envelope, the key answer, the
// liveness answers and the relay's own notices.
inline bool mayArrivePlainFromRelay(WSAction action) {
    return action == WSAction::e2eEncrypted || action == WSAction::e2eKeyExchangeResponse || action == WSAction::ping ||
           action == WSAction::pong || action == WSAction::relayMachineOnline ||
           action == WSAction::relayMachineOffline || action == WSAction::relayNoClients;
}

}  // namespace bexil::phone
