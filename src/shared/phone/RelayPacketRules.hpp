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

// What only reads on the computer: asked twice, it is answered twice and
// changes nothing, so one lost to a restarted computer may go out again.
// Anything not named here is reported to the app instead.
inline bool maySendTwice(WSAction action) {
    switch (action) {
    case WSAction::workspaceList:
    case WSAction::workspaceStatus:
    case WSAction::devServerStatus:
    case WSAction::browserTabList:
    case WSAction::terminalList:
    case WSAction::gitDiff:
    case WSAction::gitHistory:
    case WSAction::gitFileDiff:
    case WSAction::gitBranches:
    case WSAction::fileTree:
    case WSAction::fileRead:
    case WSAction::engineStatus:
    case WSAction::mcpList:
    case WSAction::permissionsStatusRequest:
    case WSAction::slashCommandsRequest:
    case WSAction::ultracontextStatus:
    case WSAction::processList:
    case WSAction::portsList:
    case WSAction::systemResources:
    case WSAction::simulatorList:
    case WSAction::simulatorStatus:
    case WSAction::screenshotRequest: return true;
    default: return false;
    }
}

}  // namespace bexil::phone
