// The phone library's handling of what arrives from the daemon or the relay:
// every packet goes through the connection manager's incoming path (agent
// and slash-command lists, the relay's notices, auth answers, errors, key
// exchange answers and envelopes). The first byte picks the link and whether
// the rest arrives plain or sealed under the session key; a link the phone
// has not opened cannot be written to, so nothing leaves the process.
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "FuzzInput.hpp"
#include "support/MemoryKeychain.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/phone/ConnectionManager.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Base64.hpp"

using namespace bexil;
using bexil::fuzz::require;
using bexil::phone::ConnectionManager;
using bexil::phone::ConnectionMode;

namespace {

struct Phone {
    boost::asio::io_context io;
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    E2ECrypto daemon;
};

Phone& thePhone() {
    static Phone p;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bexil::fuzz::FuzzInput input(data, size);
    auto selector = input.selector();
    auto& p = thePhone();
    // A keychain of its own for each input: pins saved by one input would
    // grow from input to input.
    auto manager = ConnectionManager::create(
        {p.io.get_executor(), p.clock, std::make_shared<MemoryKeychain>(), "", nullptr, nullptr});
    manager->connectionMode = (selector & 1) ? ConnectionMode::relay : ConnectionMode::lan;
    std::size_t heard = 0;
    manager->onPacketReceived = [&](const WSPacket&) { ++heard; };

    std::optional<WSPacket> packet;
    try {
        packet.emplace(WSPacket::decode(input.rest()));
    } catch (const std::exception&) {
        return 0;
    }
    if (selector & 2) {
        // Sealed by the daemon under the key the phone holds.
        require(manager->e2e.deriveSharedSecret(p.daemon.publicKeyBase64()));
        require(p.daemon.deriveSharedSecret(manager->e2e.publicKeyBase64()));
        auto sealed = p.daemon.encryptString(input.rest());
        require(sealed.has_value());
        packet.emplace(WSAction::e2eEncrypted, WSPacket::Payload{{"data", *sealed}});
    }
    manager->handlePacket(*packet);
    manager->disconnect();
    p.io.poll();
    p.io.restart();
    return 0;
}
