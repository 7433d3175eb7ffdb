#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

#include "shared/util/Bytes.hpp"

namespace bexil {

// The nonces of the latest sealed messages of one session, so a message that
// comes a second time can be told apart. Bounded: past its capacity the
// oldest nonce is forgotten. Reset it whenever the session's key changes,
// since nonces only repeat meaningfully under one key. Not thread-safe: it
// belongs to whoever opens the session's messages.
class NonceWindow {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    explicit NonceWindow(std::size_t capacity = kDefaultCapacity);

    // True for a nonce not in the window, which it now holds; false for a
    // repeat, which leaves the window as it was.
    bool admit(ByteView nonce);
    void reset();

    std::size_t size() const noexcept { return order_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::size_t capacity_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> seen_;
};

}  // namespace bexil
