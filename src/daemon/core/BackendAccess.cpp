#include "daemon/core/BackendAccess.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

constexpr const char* kSessionMissing = "Auth session missing.";

}  // namespace

asio::awaitable<BackendAccess::Session> BackendAccess::requireSession() {
    auto session = co_await currentSession();
    if (!session) throw BackendAccessError(kSessionMissing);
    co_return std::move(*session);
}

asio::awaitable<boost::json::value> BackendAccess::insertWorkspace(boost::json::object) {
    throw BackendAccessError(kSessionMissing);
    co_return boost::json::value();
}

asio::awaitable<boost::json::value> SignedOutBackend::selectMachines(Uuid) {
    throw BackendAccessError(kSessionMissing);
    co_return boost::json::value();
}

asio::awaitable<void> SignedOutBackend::updateMachine(Uuid, boost::json::object) {
    throw BackendAccessError(kSessionMissing);
    co_return;
}

asio::awaitable<boost::json::value> SignedOutBackend::insertMachine(boost::json::object) {
    throw BackendAccessError(kSessionMissing);
    co_return boost::json::value();
}

asio::awaitable<boost::json::value> SignedOutBackend::selectMachinePublicKeys(Uuid) {
    throw BackendAccessError(kSessionMissing);
    co_return boost::json::value();
}

asio::awaitable<void> SignedOutBackend::registerMachinePublicKey(boost::json::object) {
    throw BackendAccessError(kSessionMissing);
    co_return;
}

asio::awaitable<std::string> SignedOutBackend::refreshSession() {
    throw BackendAccessError(kSessionMissing);
    co_return std::string();
}

}  // namespace bexil
