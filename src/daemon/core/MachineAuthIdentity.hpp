#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/util/Bytes.hpp"

namespace bexil {

// Who this computer is to the relay: its row id and owner (both lower-case UUID
// text), the machine key's public half and a way to sign with its private
// half. The signer throws when it cannot sign.
struct MachineAuthIdentity {
    std::string machineId;
    std::string userId;
    Bytes publicKeyDER;
    std::function<boost::asio::awaitable<Bytes>(Bytes)> signer;
};

}  // namespace bexil
