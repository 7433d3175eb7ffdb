#include "platform/linux/LinuxPermissionProbe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/linux/AtspiConnection.hpp"
#include "platform/linux/XcbConnection.hpp"

namespace bexil {

LinuxPermissionProbe::LinuxPermissionProbe(std::string displayName, GetEnv getenv, std::function<bool()> browserAnswers)
    : displayName_(std::move(displayName)), getenv_(std::move(getenv)), browserAnswers_(std::move(browserAnswers)) {
    if (!getenv_)
        getenv_ = [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        };
}

bool LinuxPermissionProbe::screenRecording() {
    XcbConnection connection(displayName_);
    if (!connection.isOpen() || !connection.screen()) return false;
    auto cookie = xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, connection.root(), 0, 0, 1, 1, ~0u);
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(connection.get(), cookie, nullptr));
    return reply != nullptr;
}

bool LinuxPermissionProbe::accessibility() {
    {
        XcbConnection connection(displayName_);
        if (!connection.isOpen()) return false;
        const auto* extension = xcb_get_extension_data(connection.get(), &xcb_test_id);
        if (!extension || !extension->present) return false;
    }
    auto address = accessibilityBusAddress(getenv_, kBusTimeout);
    return address && AtspiConnection::connect(*address, kBusTimeout) != nullptr;
}

bool LinuxPermissionProbe::automation() { return browserAnswers_ && browserAnswers_(); }

// No gate to pass: a process reads what its user's file modes allow.
bool LinuxPermissionProbe::fullDiskAccess() { return true; }

bool devToolsChannelAnswers(const std::filesystem::path& activePortFile, int timeoutMs) {
    std::ifstream file(activePortFile);
    long port = 0;
    if (!(file >> port) || port <= 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        answered = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        answered = ::poll(&waiting, 1, timeoutMs) == 1 &&
                   ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return answered;
}

}  // namespace bexil
