/*
 * Connects the two mobile requests to the daemon and builds what serves them on first use.
 * handlers() prepares the cache folder, builds the handlers and copies their runners into the
 * book; later daemon starts only replace the runners and refill the book. A build runs as a
 * detached job, while a simulator listing is awaited in the request itself.
 */
#include "daemon/mobile/MobileFamily.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/mobile/ExpoAppRunner.hpp"
#include "daemon/mobile/FlutterAppRunner.hpp"
#include "daemon/mobile/HotReloadService.hpp"
#include "daemon/core/ContextSend.hpp"

namespace bexil::mobile {
namespace asio = boost::asio;

namespace {

// Sending and logging hold the daemon weakly, so a runner that outlives it does not keep it alive,
// and a late log line is dropped. expandTilde holds a plain reference instead, so the context must
// outlive the handlers made from this wiring.
MobileBuildHandlers::Wiring wiring(DaemonContext& context, std::weak_ptr<DaemonContext> daemon) {
    MobileBuildHandlers::Wiring wired;
    wired.sendPacket = [daemon](WSPacket packet, std::string clientId) {
        return sendOnMainActor(daemon, std::move(packet), std::move(clientId));
    };
    wired.logMessage = [daemon](std::string line) {
        if (auto context = daemon.lock()) context->postLog(std::move(line));
    };
    wired.expandTilde = [&context](std::string_view path) { return context.expandTilde(path); };
    return wired;
}

template <class T>
T& required(const std::shared_ptr<T>& service, const char* name) {
    if (!service) throw std::invalid_argument(std::string("MobileFamily needs ") + name);
    return *service;
}

}  // namespace

// Checks both services up front, so a missing one throws std::invalid_argument at construction and
// not at the first request.
MobileFamily::MobileFamily(DaemonContext& context, Dependencies dependencies)
    : context_(context), dependencies_(std::move(dependencies)), daemon_(context.weakContext()) {
    required(dependencies_.launcher, "a process launcher");
    required(dependencies_.fileEvents, "a file event source");
}

// Made on first use (the daemon's start or a first request), so that a
// daemon that never starts leaves no folder behind. Main actor.
MobileBuildHandlers& MobileFamily::handlers() {
    if (!handlers_) {
        // The folder comes first because tools() copies its path into the MobileTools given to the
        // handlers; set later, the runners would see an empty path.
        buildCacheFolder_ = preparePrivateBuildCache(dependencies_.host);
        handlers_.emplace(tools(context_), wiring(context_, daemon_));
        fillBook();
    }
    return *handlers_;
}

MobileTools MobileFamily::tools(DaemonContext& context) {
    Clock& clock = dependencies_.clock ? *dependencies_.clock : context.clock();
    return MobileTools{required(dependencies_.launcher, "a process launcher"),
                       clock,
                       required(dependencies_.fileEvents, "a file event source"),
                       dependencies_.host,
                       dependencies_.tools,
                       buildCacheFolder_,
                       context.actorExecutor(),
                       dependencies_.processControl.get()};
}

Family::Awaitable MobileFamily::onStart() {
    createPerRunServices();
    co_return;
}

void MobileFamily::createPerRunServices() {
    // Building the handlers already makes a first set of runners, so going on from here would make
    // a second set and drop the first at once.
    if (!handlers_) {
        handlers();
        return;
    }
    handlers_->createPerRunServices();
    fillBook();
}

// The book holds its own shared pointers, so it must be refilled after every replacement;
// otherwise book() would go on showing the runners of the earlier start.
void MobileFamily::fillBook() {
    const auto& runners = handlers_->runners();
    book_.hotReloadService = runners.hotReloadService;
    book_.expoRunner = runners.expoRunner;
    book_.flutterRunner = runners.flutterRunner;
}

Family::Awaitable MobileFamily::handleBuildStart(std::string clientId, WSPacket packet) {
    // The daemon handles one client's requests in turn; a run (a whole first
    // Xcode build) goes on in a job of its own, so the phone's next requests
    // are not held behind it.
    asio::co_spawn(context_.mainExecutor(), handlers().handleBuildStart(std::move(clientId), std::move(packet)),
                   asio::detached);
    co_return;
}

Family::Awaitable MobileFamily::handleSimulatorList(std::string clientId, WSPacket packet) {
    // Awaited in place, so the client's next request waits until the listing has been sent.
    auto op = handlers().handleSimulatorList(std::move(clientId), std::move(packet));
    co_await std::move(op);
}

PacketRoutes MobileFamily::routes() {
    using enum WSAction;
    return {
        PacketRoute::awaits(buildStart, handledBy(this, &MobileFamily::handleBuildStart)),
        PacketRoute::awaits(simulatorList, handledBy(this, &MobileFamily::handleSimulatorList)),
    };
}

}  // namespace bexil::mobile
