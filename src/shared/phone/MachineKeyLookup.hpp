#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shared/util/Bytes.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {
class BackendClient;
}

namespace bexil::phone {

// The public half of a machine's key as the backend publishes it: DER
// SubjectPublicKeyInfo; nothing when none is published or it cannot be read.
using MachineKeySource = std::function<boost::asio::awaitable<std::optional<Bytes>>()>;

// The published key of `machineId`, read from `machine_tokens` with the
// phone's own sign-in.
MachineKeySource machineKeyFromBackend(std::shared_ptr<BackendClient> backend, Uuid machineId);

// The published text form: "\x" and lower- or upper-case hex.
std::optional<Bytes> decodePublishedMachineKey(std::string_view text);

}  // namespace bexil::phone
