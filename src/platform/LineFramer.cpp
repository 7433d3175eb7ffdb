#include "platform/LineFramer.hpp"

#include <cstring>

namespace bexil {

void LineFramer::append(std::string_view chunk, const LineHandler& onLine) {
    buffer_.append(chunk);
    while (scanFrom_ < buffer_.size()) {
        const char* begin = buffer_.data() + scanFrom_;
        std::size_t left = buffer_.size() - scanFrom_;
        const void* hit = std::memchr(begin, '\n', left);
        if (!hit) {
            scanned_ += left;
            scanFrom_ = buffer_.size();
            break;
        }
        std::size_t at = static_cast<const char*>(hit) - buffer_.data();
        scanned_ += at - scanFrom_ + 1;
        std::string line = buffer_.substr(start_, at - start_);
        start_ = at + 1;
        scanFrom_ = start_;
        onLine(line);
    }
    // Drop consumed bytes once they outweigh the rest, keeping appends
    // amortised linear.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        scanFrom_ -= start_;
        start_ = 0;
    }
}

std::string LineFramer::takeRest() {
    std::string rest = buffer_.substr(start_);
    clear();
    return rest;
}

void LineFramer::clear() noexcept {
    buffer_.clear();
    start_ = 0;
    scanFrom_ = 0;
}

}  // namespace bexil
