#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bexil::orchestration {

// How texts are shaped before they go to the context store.
namespace contextStoreText {

inline constexpr std::size_t kMessageLimit = 8000;
inline constexpr std::size_t kCompletionLimit = 4000;
inline constexpr std::string_view kTruncationMark = "\n[truncated]";

// A text of more than `limit` user-perceived characters becomes its first
// `limit` - 12 of them and "\n[truncated]", `limit` in all; shorter texts
// stay as they are.
std::string cut(std::string_view text, std::size_t limit);

// Whether the text holds fewer than `count` user-perceived characters.
bool isShorterThan(std::string_view text, std::size_t count);

// Credentials the secret scanner recognises, replaced by "[REDACTED]", so
// no key the agent saw leaves the machine.
std::string redactSecrets(std::string text);

}  // namespace contextStoreText
}  // namespace bexil::orchestration
