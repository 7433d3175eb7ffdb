#include "daemon/core/DebugLog.hpp"

#include <chrono>
#include <stdexcept>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "shared/util/UnicodeText.hpp"

namespace bexil {
DebugLog::DebugLog() { timeFormat_.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium)); }

DebugLog::~DebugLog() = default;

std::string DebugLog::formatLine(Timestamp now, std::string_view message) {
    std::string time;
    if (timeFormat_) {
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        icu::UnicodeString formatted;
        timeFormat_->format(static_cast<UDate>(millis), formatted);
        // Recent locale data puts a narrow no-break space before AM/PM; a plain
        // blank reads the same and survives every text view.
        formatted.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x202F)), icu::UnicodeString(" "));
        formatted.toUTF8String(time);
    }
    std::string line;
    line.reserve(time.size() + message.size() + 4);
    line += '[';
    line += time;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

std::size_t DebugLog::countCharacters(std::string_view utf8) {
    std::size_t count = 0;
    if (!forEachCharacterEnd(utf8, [&](std::size_t) {
            ++count;
            return true;
        }))
        throw std::runtime_error("ICU character break iterator unavailable");
    return count;
}

void DebugLog::appendLine(std::string_view line) {
    std::size_t characters = countCharacters(line);
    text_ += line;
    count_ += characters;
    pieces_.push_back({line.size(), characters, line.ends_with('\n')});
    if (count_ > kLimit) trim();
}

void DebugLog::trim() {
    // The cut runs through the line feed that ends the line holding the
    // character kKeep characters before the end. Each line's counts are
    // known from its append, so the cut is found line by line, without
    // reading the text again.
    std::size_t first = count_ > kKeep ? count_ - kKeep : 0;
    std::size_t cutPieces = 0, cutBytes = 0, cutCharacters = 0;
    bool reached = false;
    for (const auto& piece : pieces_) {
        ++cutPieces;
        cutBytes += piece.bytes;
        cutCharacters += piece.characters;
        reached = reached || cutCharacters > first;
        if (reached && piece.endsLine) break;
    }
    if (!reached || !pieces_[cutPieces - 1].endsLine) return;
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(cutPieces));
    text_.replace(0, cutBytes, kTrimMarker);
    std::size_t markerCharacters = countCharacters(kTrimMarker);
    pieces_.push_front({kTrimMarker.size(), markerCharacters, true});
    count_ = count_ - cutCharacters + markerCharacters;
}

}  // namespace bexil
