#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil {

// The pace of a reader that reads its source piece by piece itself (a
// gateway's streamed answer), as OutputWindow is a child's: each piece
// handed on comes with a receipt, and past `limit` held bytes the reader
// awaits room() before its next read, until half the limit is held again.
// Made, taken and awaited on the reader's executor; receipts go on any
// thread.
class ReceiptWindow : public std::enable_shared_from_this<ReceiptWindow> {
public:
    static constexpr std::size_t kDefaultLimit = OutputWindow::kDefaultLimit;

    explicit ReceiptWindow(boost::asio::any_io_executor executor, std::size_t limit = kDefaultLimit)
        : wake_(std::move(executor)), limit_(limit) {}

    SendReceipt take(std::size_t bytes) {
        held_ += bytes;
        std::weak_ptr<ReceiptWindow> weak = weak_from_this();
        return SendReceipt(static_cast<void*>(this), [weak, bytes](void*) {
            if (auto self = weak.lock()) self->released(bytes);
        });
    }

    boost::asio::awaitable<void> room() {
        if (held_ <= limit_) co_return;
        while (held_ > limit_ / 2) {
            waiting_ = true;
            wake_.expires_at(boost::asio::steady_timer::time_point::max());
            boost::system::error_code cancelled;
            co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, cancelled));
            waiting_ = false;
        }
    }

private:
    void released(std::size_t bytes) {
        held_ -= bytes;
        boost::asio::post(wake_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (self && self->waiting_ && self->held_ <= self->limit_ / 2) self->wake_.cancel();
        });
    }

    boost::asio::steady_timer wake_;
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
    bool waiting_ = false;
};

}  // namespace bexil
