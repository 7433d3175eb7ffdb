#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bexil::agents {

// Turns pipe chunks into UTF-8 text. A character cut in two by a read is
// held back and joined to the next chunk instead of spoiling both.
class Utf8ChunkAssembler {
public:
    // The text of `chunk` (with the bytes held from before); nothing when
    // the bytes are not UTF-8, which are then dropped.
    std::optional<std::string> take(std::string_view chunk);

private:
    std::string carry_;
};

}  // namespace bexil::agents
