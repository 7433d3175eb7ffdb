// The lines of the agents' transcript files and the text cuts made before a
// message goes to the context store. Each line of the input is one
// transcript line; the whole input is also cut and redacted as a message.
#include <string>

#include "FuzzInput.hpp"
#include "daemon/orchestration/ContextStoreText.hpp"
#include "daemon/orchestration/TranscriptLine.hpp"

using namespace bexil::orchestration;
using bexil::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (auto decoded = TranscriptLine::decode(line)) {
            if (decoded->message && decoded->message->content)
                TranscriptLine::renderContent(*decoded->message->content);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }

    for (auto limit : {contextStoreText::kMessageLimit, contextStoreText::kCompletionLimit}) {
        auto cut = contextStoreText::cut(text, limit);
        require(contextStoreText::isShorterThan(cut, limit + 1));
        if (contextStoreText::isShorterThan(text, limit + 1)) require(cut == text);
    }
    contextStoreText::redactSecrets(std::string(text));
    return 0;
}
