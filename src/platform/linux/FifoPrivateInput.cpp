#include "platform/linux/FifoPrivateInput.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bexil {
namespace asio = boost::asio;

void wipeSecret(std::string& secret) noexcept {
    // The whole buffer: a string moved from keeps its old bytes in place.
    ::explicit_bzero(secret.data(), secret.capacity());
    secret.clear();
    secret.shrink_to_fit();
}

namespace {

// The reader may open the pipe only after earlier commands of its shell have
// finished, so the wait backs off to a slow poll.
constexpr auto kFirstPoll = std::chrono::milliseconds(2);
constexpr auto kSlowestPoll = std::chrono::milliseconds(100);
// Bytes nobody came for are not kept in memory for ever.
constexpr auto kDeadline = std::chrono::seconds(60);

class FifoPrivateInput final : public PrivateInput, public std::enable_shared_from_this<FifoPrivateInput> {
public:
    FifoPrivateInput(std::string folder, std::string path, std::string bytes, asio::any_io_executor executor)
        : folder_(std::move(folder)), path_(std::move(path)), bytes_(std::move(bytes)), timer_(executor) {}

    ~FifoPrivateInput() override { finish(); }

    const std::string& path() const override { return path_; }

    void cancel() override {
        asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
            self->timer_.cancel();
            self->finish();
        });
    }

    void start() {
        asio::dispatch(timer_.get_executor(), [self = shared_from_this()] { self->poll(); });
    }

private:
    void poll() {
        if (done_) return;
        if (std::chrono::steady_clock::now() - made_ > kDeadline) return finish();
        if (fd_ < 0) {
            // Succeeds only while a reader has the pipe open or waits in open.
            fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) {
                if (errno != ENXIO && errno != EINTR) return finish();
                return again();
            }
            removeName();
        }
        while (written_ < bytes_.size()) {
            ssize_t n = ::write(fd_, bytes_.data() + written_, bytes_.size() - written_);
            if (n > 0) {
                written_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return again();
            break;  // the reader has gone
        }
        finish();
    }

    void again() {
        timer_.expires_after(delay_);
        delay_ = std::min(delay_ * 2, std::chrono::milliseconds(kSlowestPoll));
        // The wait keeps the channel alive until it is delivered or cancelled.
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->poll();
        });
    }

    void removeName() {
        if (named_) {
            ::unlink(path_.c_str());
            ::rmdir(folder_.c_str());
            named_ = false;
        }
    }

    void finish() {
        if (done_) return;
        done_ = true;
        removeName();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        wipeSecret(bytes_);
    }

    std::string folder_;
    std::string path_;
    std::string bytes_;
    asio::steady_timer timer_;
    std::chrono::milliseconds delay_ = kFirstPoll;
    std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
    std::size_t written_ = 0;
    int fd_ = -1;
    bool named_ = true;
    bool done_ = false;
};

}  // namespace

FifoPrivateInputFactory::FifoPrivateInputFactory(std::string baseDirectory) : baseDirectory_(std::move(baseDirectory)) {
    if (baseDirectory_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        baseDirectory_ = (tmp && *tmp == '/') ? tmp : "/tmp";
    }
}

std::shared_ptr<PrivateInput> FifoPrivateInputFactory::make(std::string bytes, asio::any_io_executor executor) {
    std::string pattern = baseDirectory_ + "/bexil-input-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        wipeSecret(bytes);
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    std::string folder(buffer.data());
    std::string path = folder + "/in";
    if (::mkfifo(path.c_str(), 0600) != 0) {
        int err = errno;
        ::rmdir(folder.c_str());
        wipeSecret(bytes);
        throw std::system_error(err, std::generic_category(), "mkfifo");
    }
    auto input =
        std::make_shared<FifoPrivateInput>(std::move(folder), std::move(path), std::move(bytes), std::move(executor));
    input->start();
    return input;
}

}  // namespace bexil
