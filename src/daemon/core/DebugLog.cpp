#include "daemon/core/DebugLog.hpp"

#include <chrono>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace bexil {
namespace {

// Points a break iterator at UTF-8 bytes for the life of the scope; indices
// are byte offsets into the text.
class Utf8Text {
public:
    Utf8Text(icu::BreakIterator& iterator, std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_FAILURE(status)) throw std::runtime_error("utext_openUTF8 failed");
        iterator.setText(text_, status);
        if (U_FAILURE(status)) {
            utext_close(text_);
            throw std::runtime_error("BreakIterator::setText failed");
        }
    }
    ~Utf8Text() { utext_close(text_); }
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;

private:
    UText* text_ = nullptr;
};

}  // namespace

DebugLog::DebugLog() {
    UErrorCode status = U_ZERO_ERROR;
    characters_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters_) throw std::runtime_error("ICU character break iterator unavailable");
    timeFormat_.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium));
}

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
    if (utf8.empty()) return 0;
    Utf8Text scope(*characters_, utf8);
    std::size_t count = 0;
    characters_->first();
    while (characters_->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

void DebugLog::appendLine(std::string_view line) {
    text_ += line;
    count_ += countCharacters(line);
    if (count_ > kLimit) trim();
}

void DebugLog::trim() {
    std::size_t newlineAt = std::string::npos;
    std::size_t cutCount = 0;  // clusters from the keep position through the newline
    {
        Utf8Text scope(*characters_, text_);
        // The position kKeep characters before the end.
        std::int32_t position = characters_->last();
        for (std::size_t i = 0; i < kKeep && position > 0; ++i) position = characters_->previous();
        newlineAt = text_.find('\n', static_cast<std::size_t>(position));
        if (newlineAt == std::string::npos) return;
        auto end = static_cast<std::int32_t>(newlineAt + 1);
        std::int32_t at = characters_->following(position);
        for (cutCount = 1; at != icu::BreakIterator::DONE && at < end; ++cutCount) at = characters_->next();
    }
    std::size_t keptCount = (count_ >= kKeep ? kKeep : count_) - std::min(cutCount, kKeep);
    std::string trimmed;
    trimmed.reserve(kTrimMarker.size() + text_.size() - newlineAt - 1);
    trimmed += kTrimMarker;
    trimmed.append(text_, newlineAt + 1);
    text_ = std::move(trimmed);
    count_ = countCharacters(kTrimMarker) + keptCount;
}

}  // namespace bexil
