// The readers of what the agent CLIs print: the line buffer, the UTF-8 chunk
// assembler, the escape-sequence stripper, the Codex sentence splitter, the
// server-sent-event reader (OpenClaw's gateway), the JSON-RPC message reader
// (Codex, Gemini ACP) and the terminal's UTF-8 stream decoder. The first byte
// picks the reader; the rest, cut at "|||", is the stream in its chunks.
#include <string>

#include <boost/json.hpp>

#include "FuzzInput.hpp"
#include "daemon/agents/AgentLineBuffer.hpp"
#include "daemon/agents/AgentText.hpp"
#include "daemon/agents/CodexSentenceSplitter.hpp"
#include "daemon/agents/EscapeSequences.hpp"
#include "daemon/agents/JsonRpcMessage.hpp"
#include "daemon/agents/OpenClawService.hpp"
#include "daemon/agents/ServerSentEventReader.hpp"
#include "daemon/agents/Utf8ChunkAssembler.hpp"
#include "daemon/sessions/Utf8StreamDecoder.hpp"
#include "shared/util/UnicodeText.hpp"

using namespace bexil;
using namespace bexil::agents;
using bexil::fuzz::require;

namespace {

void lineBuffer(const std::vector<std::string_view>& chunks) {
    AgentLineBuffer buffer;
    for (auto chunk : chunks) {
        for (const auto& line : buffer.append(chunk)) require(line.find('\n') == std::string::npos);
    }
    if (auto last = buffer.flush()) require(!last->empty());
    require(buffer.empty());
}

void chunkAssembler(const std::vector<std::string_view>& chunks) {
    Utf8ChunkAssembler assembler;
    for (auto chunk : chunks) {
        if (auto text = assembler.take(chunk)) require(isValidUtf8(*text));
    }
}

void escapeStripper(std::string_view text) {
    auto plain = removeEscapeSequences(text);
    require(plain.size() <= text.size());
    require(plain.find('\x1b') == std::string::npos);
}

void sentenceSplitter(const std::vector<std::string_view>& chunks) {
    CodexSentenceSplitter splitter;
    for (auto chunk : chunks) {
        splitter.append(chunk, [](std::string_view piece) { require(!piece.empty()); });
    }
    splitter.takeRest();
    require(splitter.pending().empty());
}

std::vector<std::string> eventLines(const std::vector<std::string_view>& chunks) {
    ServerSentEventReader reader;
    std::vector<std::string> lines;
    for (auto chunk : chunks) {
        for (auto& line : reader.append(chunk)) lines.push_back(std::move(line));
    }
    if (auto last = reader.finish()) lines.push_back(std::move(*last));
    return lines;
}

void serverSentEvents(const std::vector<std::string_view>& chunks) {
    auto lines = eventLines(chunks);
    for (const auto& line : lines) {
        require(!line.empty() && line.find_first_of("\r\n") == std::string::npos);
        if (auto payload = ServerSentEventReader::dataPayload(line)) {
            if (!ServerSentEventReader::isDone(*payload)) OpenClawService::ChatResponse::decode(*payload);
        }
    }
    // Where the body was cut into chunks does not matter, a cut between a
    // CR and its LF included.
    std::string joined;
    for (auto chunk : chunks) joined.append(chunk);
    require(eventLines({std::string_view(joined)}) == lines);
}

void jsonRpc(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        auto message = JsonRpcMessage::classify(line);
        message.idText();
        parseJsonRpcId(message.rawId);
        keyList(message.params);
        parseDecimalInteger(line);
    }
}

void streamDecoder(const std::vector<std::string_view>& chunks) {
    terminal::Utf8StreamDecoder chunked;
    std::string out;
    std::string joined;
    for (auto chunk : chunks) {
        chunked.decode(chunk, out);
        joined.append(chunk);
    }
    chunked.finish(out);
    require(isValidUtf8(out));
    // The text does not depend on where the stream was cut.
    terminal::Utf8StreamDecoder whole;
    std::string once;
    whole.decode(joined, once);
    whole.finish(once);
    require(once == out);
}

void agentText(std::string_view s) {
    text::codePointCount(s);
    text::trimWhitespaceAndNewlines(s);
    auto prefix = text::prefixCharacters(s, s.size() % 17);
    require(prefix.size() <= s.size());
    for (std::size_t at = 0; at < s.size();) {
        std::size_t length = 0;
        if (!text::decodeAt(s, at, length) || length == 0) break;
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bexil::fuzz::FuzzInput input(data, size);
    auto selector = input.selector();
    auto chunks = input.pieces();
    switch (selector % 8) {
    case 0: lineBuffer(chunks); break;
    case 1: chunkAssembler(chunks); break;
    case 2: escapeStripper(input.rest()); break;
    case 3: sentenceSplitter(chunks); break;
    case 4: serverSentEvents(chunks); break;
    case 5: jsonRpc(chunks); break;
    case 6: streamDecoder(chunks); break;
    default: agentText(input.rest()); break;
    }
    return 0;
}
