#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/SendReceipt.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

struct Workspace;

// The client id of everything that comes through the relay.
inline constexpr std::string_view kRelayClientId = "relay";

// What a handler family sees of the daemon: sending, logging, the
// runtime's executors and clock, and the published state it reads. The
// daemon implements it; families never see the daemon object itself.
// Main actor, except where a member says otherwise.
class DaemonContext {
public:
    using WorkspaceList = std::shared_ptr<const std::vector<Workspace>>;

    virtual ~DaemonContext() = default;

    // For callbacks that may outlive the daemon: they hold it weakly.
    virtual std::weak_ptr<DaemonContext> weakContext() = 0;

    // One packet to one client ("relay" or a LAN client id).
    virtual void send(const WSPacket& packet, const std::string& clientId) = 0;
    // To every authenticated LAN client and to the relay.
    virtual void broadcast(const WSPacket& packet) = 0;
    // To the client of the most recent packet, at the moment of sending.
    virtual void sendToLastActiveClient(const WSPacket& packet) = 0;
    // The same, holding `receipt` until the packet has been written to that
    // client's socket or dropped, so a streaming sender can keep pace. No
    // default: a context that let the receipt go would unpace every child
    // whose output goes through it.
    virtual void sendPacedToLastActiveClient(const WSPacket& packet, SendReceipt receipt) = 0;
    // One binary message (a video frame) to every authenticated LAN client;
    // `done(sent)` once every client has sent it (true) or any skipped it.
    virtual void broadcastBinary(Bytes frame, std::function<void(bool sent)> done) = 0;
    // One video frame for the relay: `tag` in clear, then `body` sealed with
    // the relay's end-to-end session; done(false) when it cannot go.
    virtual void sendFrameToRelay(ByteView tag, Bytes body, std::function<void(bool sent)> done) = 0;

    virtual void log(std::string_view message) = 0;
    // From any thread.
    virtual void postLog(std::string message) = 0;
    // From any thread: runs `fn` on the main actor while the daemon exists.
    virtual void post(std::function<void()> fn) = 0;

    virtual boost::asio::any_io_executor mainExecutor() = 0;
    // The pool whose strands serve the other actors.
    virtual boost::asio::any_io_executor actorExecutor() = 0;
    virtual boost::asio::any_io_executor blockingExecutor() = 0;
    virtual Clock& clock() = 0;

    // A leading "~" of a path from the phone, as the user's home folder.
    virtual std::string expandTilde(std::string_view path) const = 0;

    virtual const WorkspaceList& activeWorkspaces() const = 0;
    // Symlink-resolved folders the phone may touch; workspace start and
    // engine creation add to them.
    virtual const std::set<std::string>& registeredWorkspacePaths() const = 0;
    virtual void registerWorkspacePath(std::string path) = 0;
    virtual const std::optional<Uuid>& machineId() const = 0;
    virtual const std::optional<Uuid>& ownerUserId() const = 0;
    // Raw values of the detected engines, in catalogue order.
    virtual const std::vector<std::string>& detectedAgents() const = 0;
    virtual const std::string& lastActiveClientId() const = 0;
    // When a phone last spoke: its last packet, or a LAN "ping".
    virtual std::optional<Clock::TimePoint> lastClientActivity() const = 0;
};

}  // namespace bexil
