// The kernel's tcp_info: the C library's copy stops short of the segment
// counts, and it cannot share a file with the kernel's.
#include "support/TcpSegments.hpp"

#include <linux/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

namespace bexil::testing {

std::uint32_t tcpSegmentsIn(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_segs_in;
}

}  // namespace bexil::testing
