#include "platform/UrlHandoff.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bexil {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

namespace {

bool peerIsSameUser(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

bool isAcceptableUrl(std::string_view url) {
    if (url.empty() || url.size() > kMaxHandoffUrlBytes) return false;
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Whether something answers on the socket path.
bool someoneListens(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
}

void ensurePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw std::runtime_error("The hand-off folder " + folder.string() + " could not be created: " + ec.message());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::runtime_error("The hand-off folder " + folder.string() + " is not a folder of this user");
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        throw std::runtime_error("The hand-off folder " + folder.string() + " could not be made private");
}

}  // namespace

struct UrlHandoffServer::Impl : std::enable_shared_from_this<Impl> {
    asio::any_io_executor executor;
    fs::path path;
    Handler handler;
    std::function<void()> showHandler;
    std::optional<local::acceptor> acceptor;
    bool listening = false;

    asio::awaitable<void> acceptLoop() {
        auto self = shared_from_this();
        while (acceptor && acceptor->is_open()) {
            boost::system::error_code ec;
            local::socket socket(executor);
            co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) co_return;
            if (ec) continue;
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(local::socket socket) {
        auto self = shared_from_this();
        if (!peerIsSameUser(socket.native_handle())) co_return;
        asio::steady_timer guard(executor, std::chrono::seconds(3));
        guard.async_wait([&socket](boost::system::error_code e) {
            if (!e) socket.close();
        });
        asio::streambuf buffer(kMaxHandoffUrlBytes + 1);
        boost::system::error_code ec;
        auto n = co_await asio::async_read_until(socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
        bool show = line == kShowWindowsRequest;
        if (show ? !showHandler : !isAcceptableUrl(line)) co_return;
        co_await asio::async_write(socket, asio::buffer(std::string_view("ok\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
        guard.cancel();
        if (show)
            showHandler();
        else if (handler)
            handler(std::move(line));
    }
};

UrlHandoffServer::UrlHandoffServer(asio::any_io_executor executor, fs::path socketPath, Handler handler)
    : impl_(std::make_shared<Impl>()) {
    impl_->executor = std::move(executor);
    impl_->path = std::move(socketPath);
    impl_->handler = std::move(handler);
}

UrlHandoffServer::~UrlHandoffServer() { stop(); }

void UrlHandoffServer::onShowRequest(std::function<void()> handler) { impl_->showHandler = std::move(handler); }

bool UrlHandoffServer::start() {
    if (impl_->listening) return true;
    if (impl_->path.native().size() >= sizeof(sockaddr_un{}.sun_path))
        throw std::runtime_error("The hand-off socket path " + impl_->path.string() + " is too long");
    ensurePrivateFolder(impl_->path.parent_path());
    struct stat st {};
    if (::lstat(impl_->path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("The hand-off socket path " + impl_->path.string() + " is taken by another file");
        if (someoneListens(impl_->path)) return false;
        ::unlink(impl_->path.c_str());
    }
    impl_->acceptor.emplace(impl_->executor);
    local::endpoint endpoint(impl_->path.string());
    // The error's own text only: Asio's would name its source file and line.
    auto failWith = [&](const std::string& what, const boost::system::error_code& error, bool bound) {
        impl_->acceptor.reset();
        if (bound) ::unlink(impl_->path.c_str());
        throw std::runtime_error("The hand-off socket " + impl_->path.string() + " could not be " + what + ": " +
                                 error.message());
    };
    boost::system::error_code ec;
    if (impl_->acceptor->open(endpoint.protocol(), ec); ec) failWith("created", ec, false);
    if (impl_->acceptor->bind(endpoint, ec); ec) failWith("created", ec, false);
    if (::chmod(impl_->path.c_str(), 0600) != 0)
        failWith("made private", boost::system::error_code(errno, boost::system::system_category()), true);
    if (impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) failWith("opened", ec, true);
    impl_->listening = true;
    asio::co_spawn(impl_->executor, impl_->acceptLoop(), asio::detached);
    return true;
}

void UrlHandoffServer::stop() {
    if (!impl_->listening) return;
    impl_->listening = false;
    auto impl = impl_;
    // The acceptor belongs to the executor; close it there.
    asio::post(impl->executor, [impl] {
        if (impl->acceptor) {
            boost::system::error_code ec;
            impl->acceptor->close(ec);
        }
    });
    ::unlink(impl->path.c_str());
}

std::optional<fs::path> defaultHandoffSocketPath(const std::function<std::optional<std::string>(const char*)>& getenv) {
    std::optional<std::string> runtime;
    if (getenv) {
        runtime = getenv("XDG_RUNTIME_DIR");
    } else if (const char* value = std::getenv("XDG_RUNTIME_DIR")) {
        runtime = value;
    }
    if (!runtime || runtime->empty() || !fs::path(*runtime).is_absolute()) return std::nullopt;
    return fs::path(*runtime) / "Bexil" / "url-handoff.sock";
}

namespace {

// Hands one line to the listener on `socketPath`; true when it answered "ok".
bool handOffLine(const fs::path& socketPath, std::string_view text, std::chrono::milliseconds timeout) {
    if (socketPath.native().size() >= sizeof(sockaddr_un{}.sun_path)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peerIsSameUser(fd);
    if (ok) {
        // A callback URL carries a sign-in code: it goes only to a
        // listener of this same user.
        std::string line = std::string(text) + "\n";
        std::size_t sent = 0;
        while (ok && sent < line.size()) {
            auto n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) sent += static_cast<std::size_t>(n);
        }
    }
    std::string reply;
    while (ok && reply.size() < 3) {
        char buf[8];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok && reply.rfind("ok\n", 0) == 0;
}

}  // namespace

bool handOffUrl(const fs::path& socketPath, std::string_view url, std::chrono::milliseconds timeout) {
    return isAcceptableUrl(url) && url != kShowWindowsRequest && handOffLine(socketPath, url, timeout);
}

bool askToShowWindows(const fs::path& socketPath, std::chrono::milliseconds timeout) {
    return handOffLine(socketPath, kShowWindowsRequest, timeout);
}

}  // namespace bexil
