#include "platform/LineFramer.hpp"

#include <cstring>

namespace bexil {

LineFramer::LineFramer(std::size_t maxLineBytes) : maxLine_(maxLineBytes) {}

void LineFramer::hand(std::string_view line, const LineHandler& onLine) {
    if (line.size() <= maxLine_) {
        onLine(line);
        return;
    }
    std::string cut(line.substr(0, maxLine_));
    cut += kCutMark;
    onLine(cut);
}

void LineFramer::append(std::string_view chunk, const LineHandler& onLine) {
    if (dropping_) {
        // The rest of a line that was cut goes unkept, up to its end.
        const void* hit = std::memchr(chunk.data(), '\n', chunk.size());
        if (!hit) {
            scanned_ += chunk.size();
            return;
        }
        std::size_t skipped = static_cast<const char*>(hit) - chunk.data() + 1;
        scanned_ += skipped;
        chunk.remove_prefix(skipped);
        dropping_ = false;
    }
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
        hand(line, onLine);
    }
    if (buffer_.size() - start_ > maxLine_) {
        // A line without its end past the bound is handed on cut now, so
        // what the other side decides never grows the buffer further.
        std::string line = buffer_.substr(start_);
        clear();
        dropping_ = true;
        hand(line, onLine);
        return;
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
    dropping_ = false;
}

}  // namespace bexil
