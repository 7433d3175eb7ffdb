#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shared/util/Bytes.hpp"

namespace bexil::phone {

// One outgoing WebSocket link (plain, or TLS with a certificate check) on
// the owner's executor. Handlers are called on that executor; after close()
// none is called any more.
class PhoneSocket : public std::enable_shared_from_this<PhoneSocket> {
public:
    static constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

    struct Target {
        std::string host;
        std::uint16_t port = 0;
        std::string path = "/";
        bool tls = false;
        // TLS only. With a pin the leaf certificate must match it; without,
        // `trustOnFirstUse` accepts any certificate, else the system's
        // roots and the host name decide.
        std::optional<std::string> pin;
        bool trustOnFirstUse = false;
    };
    struct Handlers {
        std::function<void()> onOpen;
        std::function<void(bool binary, std::string data)> onMessage;
        std::function<void()> onFailed;  // handshake, receive or send error
    };

    static std::shared_ptr<PhoneSocket> create(boost::asio::any_io_executor executor);
    ~PhoneSocket();

    void open(Target target, Handlers handlers);
    // Queued; one message in flight keeps the order of sends.
    void sendText(std::string text);
    // Close code 1001 (going away); silences the handlers.
    void close();

    // The leaf certificate of a TLS link once open.
    const Bytes& peerCertificate() const noexcept { return peerCertificate_; }

private:
    struct Streams;
    explicit PhoneSocket(boost::asio::any_io_executor executor);
    boost::asio::awaitable<void> run(Target target);
    boost::asio::awaitable<void> writeLoop();
    void fail();

    boost::asio::any_io_executor executor_;
    std::unique_ptr<Streams> streams_;
    Handlers handlers_;
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    bool open_ = false;
    bool closed_ = false;
    Bytes peerCertificate_;
};

}  // namespace bexil::phone
