#include "daemon/stream/UserCharacters.hpp"

#include "shared/util/UnicodeText.hpp"

namespace bexil::stream {

std::vector<std::string> userCharacters(std::string_view text, std::size_t limit) {
    std::vector<std::string> characters;
    if (text.empty() || limit == 0) return characters;
    std::size_t start = 0;
    forEachCharacterEnd(text, [&](std::size_t end) {
        characters.emplace_back(text.substr(start, end - start));
        start = end;
        return characters.size() != limit;
    });
    return characters;
}

}  // namespace bexil::stream
