#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace bexil::AIContextSecretScanner {

// One credential shape: the name reported on a match and its expression
// (case-sensitive, unanchored).
struct Pattern {
    std::string provider;
    std::unique_ptr<const re2::RE2> regex;
};

// The seven shapes in the order that breaks ties; built once, on first use,
// and read-only from then on. A private key's shape spans its whole block.
const std::vector<Pattern>& patterns();

// The provider of the first pattern that matches anywhere in the text, or
// nothing. Only detects; never changes the text.
std::optional<std::string> detect(std::string_view text);

// The text with every match of every shape replaced by "[REDACTED]"; a
// private key goes with its whole block.
std::string redact(std::string text);

}  // namespace bexil::AIContextSecretScanner
