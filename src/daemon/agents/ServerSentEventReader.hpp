#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::agents {

// Splits a streamed response body into lines (ended by LF, CR or CR LF) and
// picks out the event data lines.
class ServerSentEventReader {
public:
    // Appends body bytes and returns the lines they completed, without their
    // line ends. Empty lines are skipped.
    std::vector<std::string> append(std::string_view bytes);

    // The last line of a body that does not end in a line break.
    std::optional<std::string> finish();

    // The payload of a "data: " line (the blank after the colon included in
    // the prefix); nothing for every other line.
    static std::optional<std::string_view> dataPayload(std::string_view line);

    // Whether a payload is the end-of-stream marker, exactly "[DONE]".
    static bool isDone(std::string_view payload) { return payload == "[DONE]"; }

private:
    std::string buffer_;
    // A CR ended the last chunk: an LF that starts the next one belongs to it.
    bool skipLineFeed_ = false;
};

}  // namespace bexil::agents
