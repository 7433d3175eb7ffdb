#include "platform/linux/LinuxProcessControl.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "platform/linux/SignalNumber.hpp"

namespace bexil {

namespace {

bool connectWithin(int family, const sockaddr* address, socklen_t length) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool open = false;
    if (::connect(fd, address, length) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 1 && (p.revents & POLLOUT)) {
            int error = 0;
            socklen_t size = sizeof error;
            // Writable with an error means refused, not open.
            open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    ::close(fd);
    return open;
}

}  // namespace

std::string systemErrorText(int errorNumber) { return std::strerror(errorNumber); }

bool isPortOpen(std::uint16_t port, const std::string& ipv4Host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4Host.c_str(), &address.sin_addr) != 1) return false;
    return connectWithin(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

bool isPortOpenIPv6(std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return connectWithin(AF_INET6, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

int LinuxProcessControl::ownPid() const { return static_cast<int>(::getpid()); }
int LinuxProcessControl::ownProcessGroup() const { return static_cast<int>(::getpgrp()); }

std::optional<int> LinuxProcessControl::processGroupOf(int pid) const {
    if (pid <= 0) return std::nullopt;
    pid_t group = ::getpgid(pid);
    if (group < 0) return std::nullopt;
    return static_cast<int>(group);
}

bool LinuxProcessControl::exists(int pid) const { return pid > 0 && ::kill(pid, 0) == 0; }

int LinuxProcessControl::signalProcess(int pid, ProcessSignal signal) {
    if (!isSafeSignalTarget(pid, false, ownPid(), ownProcessGroup())) return EPERM;
    return ::kill(pid, signalNumber(signal)) == 0 ? 0 : errno;
}

int LinuxProcessControl::signalProcessGroup(int group, ProcessSignal signal) {
    if (!isSafeSignalTarget(group, true, ownPid(), ownProcessGroup())) return EPERM;
    return ::kill(-group, signalNumber(signal)) == 0 ? 0 : errno;
}

}  // namespace bexil
