#include "daemon/core/DebugLog.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "shared/util/UnicodeText.hpp"

namespace bexil {
namespace {

// The byte offset at which each character of the UTF-8 text ends, in order.
std::vector<std::size_t> characterEnds(std::string_view utf8) {
    std::vector<std::size_t> ends;
    if (!forEachCharacterEnd(utf8, [&](std::size_t end) {
            ends.push_back(end);
            return true;
        }))
        throw std::runtime_error("ICU character break iterator unavailable");
    return ends;
}

}  // namespace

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
    text_ += line;
    count_ += countCharacters(line);
    if (count_ > kLimit) trim();
}

void DebugLog::trim() {
    auto ends = characterEnds(text_);
    // The position kKeep characters before the end.
    std::size_t first = ends.size() > kKeep ? ends.size() - kKeep : 0;
    std::size_t position = first > 0 ? ends[first - 1] : 0;
    std::size_t newlineAt = text_.find('\n', position);
    if (newlineAt == std::string::npos) return;
    // Characters from the keep position through the newline.
    std::size_t cutCount = 1;
    for (std::size_t i = first; i < ends.size() && ends[i] < newlineAt + 1; ++i) ++cutCount;
    std::size_t keptCount = (count_ >= kKeep ? kKeep : count_) - std::min(cutCount, kKeep);
    std::string trimmed;
    trimmed.reserve(kTrimMarker.size() + text_.size() - newlineAt - 1);
    trimmed += kTrimMarker;
    trimmed.append(text_, newlineAt + 1);
    text_ = std::move(trimmed);
    count_ = countCharacters(kTrimMarker) + keptCount;
}

}  // namespace bexil
