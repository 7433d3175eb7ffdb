#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "shared/util/DateFormats.hpp"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

namespace bexil {

// The in-memory log the menu-bar window shows. Bounded: past kLimit
// characters it keeps about the last kKeep, cut at a line boundary.
// Characters are user-perceived characters (grapheme clusters).
class DebugLog {
public:
    static constexpr std::size_t kLimit = 50'000;
    static constexpr std::size_t kKeep = 25'000;
    static constexpr std::string_view kTrimMarker = "... (log trimmed) ...\n";

    DebugLog();
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // "[" + local time in the medium time style + "] " + message + "\n".
    std::string formatLine(Timestamp now, std::string_view message);

    // Appends a complete line (ending in "\n") and trims when over the limit.
    void appendLine(std::string_view line);

    const std::string& text() const noexcept { return text_; }
    std::size_t characterCount() const noexcept { return count_; }

    // Grapheme clusters in UTF-8 text.
    std::size_t countCharacters(std::string_view utf8);

private:
    void trim();

    std::string text_;
    // Kept in step with text_: a line feed always ends a cluster, so the
    // counts of whole lines add up.
    std::size_t count_ = 0;
    // What each append added, oldest first, so a trim finds its cut without
    // walking the text's characters.
    struct Piece {
        std::size_t bytes;
        std::size_t characters;
        bool endsLine;
    };
    std::deque<Piece> pieces_;
    std::unique_ptr<icu::DateFormat> timeFormat_;
};

}  // namespace bexil
