#pragma once

#include <chrono>

#include "daemon/core/BackendAccess.hpp"
#include "shared/account/BackendClient.hpp"

namespace bexil {

// The daemon's backend seam served by the application's one backend client:
// the same saved session the sign-in uses, renewed as it reads it.
class BackendClientAccess final : public BackendAccess {
public:
    explicit BackendClientAccess(BackendClient& client) : client_(client) {}

    boost::asio::awaitable<std::optional<Uuid>> userIdForToken(std::string token) override;
    boost::asio::awaitable<std::optional<Session>> currentSession() override;
    boost::asio::awaitable<Session> requireSession() override;
    boost::asio::awaitable<boost::json::value> selectMachines(Uuid userId) override;
    boost::asio::awaitable<void> updateMachine(Uuid machineId, boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> insertMachine(boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> insertWorkspace(boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> selectMachinePublicKeys(Uuid machineId) override;
    boost::asio::awaitable<void> registerMachinePublicKey(boost::json::object params) override;
    boost::asio::awaitable<std::string> refreshSession() override;
    void markMachineOfflineBlocking(const Uuid& machineId, const std::string& accessToken,
                                    const boost::json::object& columns,
                                    std::chrono::milliseconds timeout) noexcept override;

private:
    BackendClient& client_;
};

}  // namespace bexil
