#include "platform/CloseOnExec.hpp"

#include <fcntl.h>

namespace bexil {

bool setCloseOnExec(int descriptor) noexcept {
    int flags = ::fcntl(descriptor, F_GETFD);
    return flags >= 0 && ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace bexil
