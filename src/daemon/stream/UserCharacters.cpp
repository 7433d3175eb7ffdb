#include "daemon/stream/UserCharacters.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace bexil::stream {

namespace {
struct UTextCloser {
    void operator()(UText* text) const noexcept { utext_close(text); }
};
}  // namespace

std::vector<std::string> userCharacters(std::string_view text, std::size_t limit) {
    std::vector<std::string> characters;
    if (text.empty() || limit == 0) return characters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !ut || !it) return characters;
    it->setText(ut.get(), status);
    std::size_t start = 0;
    for (int32_t next = it->next(); next != icu::BreakIterator::DONE; next = it->next()) {
        auto boundary = static_cast<std::size_t>(next);
        characters.emplace_back(text.substr(start, boundary - start));
        if (characters.size() == limit) break;
        start = boundary;
    }
    return characters;
}

}  // namespace bexil::stream
