#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::stream {

// The user-perceived characters (grapheme clusters) of UTF-8 text, at most
// `limit` of them, each as its own UTF-8 text.
std::vector<std::string> userCharacters(std::string_view text, std::size_t limit = std::string::npos);

}  // namespace bexil::stream
