// Machine-key operations of DaemonManager. Rotation needs the machine key
// store and its publication, which this build does not have yet: it reports
// that nothing was rotated.
#include "daemon/core/DaemonManager.hpp"

namespace bexil {

boost::asio::awaitable<bool> DaemonManager::rotateMachineKeypair() { co_return false; }

}  // namespace bexil
