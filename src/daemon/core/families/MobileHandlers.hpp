#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::mobile {

// Simulator build and device-list handlers; each answers its client itself.
class MobileHandlers {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~MobileHandlers() = default;

    virtual Awaitable handleBuildStart(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleSimulatorList(std::string clientId, WSPacket packet) = 0;

    // Daemon start: the hot-reload service and the Expo and Flutter
    // runners of this run, replacing those of an earlier one.
    virtual void createPerRunServices() = 0;
};

// Serves neither.
class NullMobileHandlers final : public MobileHandlers {
public:
    Awaitable handleBuildStart(std::string, WSPacket) override { co_return; }
    Awaitable handleSimulatorList(std::string, WSPacket) override { co_return; }
    void createPerRunServices() override {}
};

}  // namespace bexil::mobile
