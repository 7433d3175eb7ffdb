/*
 * Holds each admitted nonce in a set for lookup and in a queue for age, changed together; the
 * capacity is at least 1, so a full window has an oldest entry to drop.
 */
#include "shared/util/NonceWindow.hpp"

#include <algorithm>

namespace bexil {

NonceWindow::NonceWindow(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool NonceWindow::admit(ByteView nonce) {
    std::string key(asText(nonce));
    if (seen_.contains(key)) return false;
    if (order_.size() == capacity_) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    seen_.insert(key);
    order_.push_back(std::move(key));
    return true;
}

void NonceWindow::reset() {
    order_.clear();
    seen_.clear();
}

}  // namespace bexil
