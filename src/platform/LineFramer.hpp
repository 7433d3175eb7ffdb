#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bexil {

// Splits a byte stream at "\n". Each byte is looked at once, however the
// stream is cut into chunks, so a long line arriving in small pieces costs
// linear time. A line is kept up to `maxLineBytes`: a longer one is handed on
// as its first `maxLineBytes` bytes and kCutMark as soon as it passes the
// bound, and the rest of it, up to its "\n", is dropped as it arrives.
class LineFramer {
public:
    using LineHandler = std::function<void(std::string_view line)>;

    // Well above any line an agent CLI writes, and bounded however long
    // the line the other side sends.
    static constexpr std::size_t kDefaultMaxLineBytes = 8 * 1024 * 1024;
    static constexpr std::string_view kCutMark = " [line cut]";

    explicit LineFramer(std::size_t maxLineBytes = kDefaultMaxLineBytes);

    // Appends `chunk` and hands each completed line (without its "\n") to
    // `onLine`, in order. `onLine` may call `clear`; the lines still pending
    // in the buffer are then dropped.
    void append(std::string_view chunk, const LineHandler& onLine);

    // The bytes after the last "\n"; the buffer is empty afterwards.
    std::string takeRest();
    void clear() noexcept;

    bool empty() const noexcept { return buffer_.size() == start_; }
    std::size_t bufferedBytes() const noexcept { return buffer_.size() - start_; }
    // Bytes inspected for line feeds since construction.
    std::size_t scannedBytes() const noexcept { return scanned_; }

private:
    void hand(std::string_view line, const LineHandler& onLine);

    std::size_t maxLine_;
    bool dropping_ = false;  // inside a line that was cut, until its "\n"
    std::string buffer_;
    std::size_t start_ = 0;     // first byte of the line being collected
    std::size_t scanFrom_ = 0;  // first byte not yet inspected
    std::size_t scanned_ = 0;
};

}  // namespace bexil
