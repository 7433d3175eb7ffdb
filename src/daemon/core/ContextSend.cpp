#include "daemon/core/ContextSend.hpp"

#include "shared/util/RunOn.hpp"

namespace bexil {
namespace {

boost::asio::awaitable<void> sendNow(std::shared_ptr<DaemonContext> context, WSPacket packet, std::string clientId) {
    context->send(packet, clientId);
    co_return;
}

}  // namespace

boost::asio::awaitable<void> sendOnMainActor(std::weak_ptr<DaemonContext> weak, WSPacket packet, std::string clientId) {
    auto context = weak.lock();
    if (!context) co_return;
    auto main = context->mainExecutor();
    auto op = runOn(main, sendNow(std::move(context), std::move(packet), std::move(clientId)));
    co_await std::move(op);
}

}  // namespace bexil
