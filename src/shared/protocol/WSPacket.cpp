#include "shared/protocol/WSPacket.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>

#include "shared/util/Uuid.hpp"

namespace bexil {

WSPacket::WSPacketError::WSPacketError(std::int64_t byteCount)
    : std::runtime_error("WSPacket too large: " + std::to_string(byteCount) + " bytes (max 1048576)"),
      byteCount_(byteCount) {}

WSPacket::WSPacket(WSAction action, std::optional<Payload> payload, std::optional<std::string> id)
    : id_(id ? std::move(*id) : newUuidText()),
      action_(action),
      payload_(std::move(payload)),
      timestamp_(std::chrono::system_clock::now()) {}

WSPacket::WSPacket(std::string id, WSAction action, std::optional<Payload> payload, Timestamp timestamp)
    : id_(std::move(id)), action_(action), payload_(std::move(payload)), timestamp_(timestamp) {}

std::optional<std::string_view> WSPacket::value(std::string_view key) const noexcept {
    if (!payload_) return std::nullopt;
    auto it = payload_->find(key);
    if (it == payload_->end()) return std::nullopt;
    return std::string_view(it->second);
}

std::optional<std::string> WSPacket::ownedValue(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::nullopt;
    return std::string(*found);
}

namespace {

// Strings are written as JSON strings. Bytes that are not UTF-8 become
// U+FFFD, one per maximal ill-formed run, so that the peer's strict reader
// never refuses a packet for what a pipe or a file happened to contain.
// Bytes written as they are: printable ASCII other than '"' and '\\'.
constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// The text of a packet, written in one pass straight into its string: room
// is reserved from the raw lengths plus a margin and grows (doubling) only
// when escapes outrun the margin.
class JsonWriter {
public:
    // Writes from the start of `out`, over what it held. Until the writer
    // is done the string's size is room, not text: written() tells the text.
    JsonWriter(std::string& out, std::size_t rawBytes) : out_(out) {
        std::size_t want = rawBytes + rawBytes / 16 + 128;
        if (out_.size() < want) out_.resize(want);
        w_ = out_.data();
        end_ = w_ + out_.size();
    }

    std::size_t written() const { return static_cast<std::size_t>(w_ - out_.data()); }

    // Literal text: its length is known here, so the copy is a few stores.
    template <std::size_t N>
    void raw(const char (&text)[N]) {
        room(N - 1);
        std::memcpy(w_, text, N - 1);
        w_ += N - 1;
    }

    void raw(std::string_view text) {
        room(text.size());
        std::memcpy(w_, text.data(), text.size());
        w_ += text.size();
    }

    void string(std::string_view text);

    // Hands `count` bytes of room to `fill`, which writes at most that many
    // and returns how many it wrote.
    template <class Fill>
    void fill(std::size_t count, Fill&& fill) {
        room(count);
        w_ += fill(w_);
    }

private:
    // Every step of the string loop writes at most this much.
    static constexpr std::size_t kStep = 8;

    void room(std::size_t count) {
        if (static_cast<std::size_t>(end_ - w_) < count) grow(count);
    }

    void grow(std::size_t count) {
        std::size_t used = static_cast<std::size_t>(w_ - out_.data());
        out_.resize(std::max(out_.size() * 2, used + count + 128));
        w_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* w_;
    char* end_;
};

// True when none of the eight bytes needs escaping or a UTF-8 check.
bool plainWord(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto hasZero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t control = (v - 0x20 * ones) & ~v & highs;
    return ((v & highs) | control | hasZero(v ^ ('"' * ones)) | hasZero(v ^ ('\\' * ones))) == 0;
}

// How many bytes from `s` on go out as they are: a word at a time, then
// byte by byte up to the first that needs a closer look.
std::size_t plainRun(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    std::uint64_t word;
    for (; i + 8 <= n; i += 8) {
        std::memcpy(&word, s + i, 8);
        if (!plainWord(word)) break;
    }
    // A plain tail shorter than a word is tested as the last word whole.
    if (i < n && n >= 8 && i + 8 > n) {
        std::memcpy(&word, s + n - 8, 8);
        if (plainWord(word)) return n;
    }
    while (i < n && kPlain[s[i]]) ++i;
    return i;
}

void JsonWriter::string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Plain text, the common case, needs its length and the quotes.
    room(n + 2 + kStep);
    *w_++ = '"';
    std::size_t i = 0;
    while (i < n) {
        // Runs of plain bytes are copied whole; only what lies between them
        // is looked at a byte at a time.
        if (std::size_t run = plainRun(s + i, n - i)) {
            room(run + kStep);
            std::memcpy(w_, s + i, run);
            w_ += run;
            i += run;
            if (i == n) break;
        }
        room(kStep);
        unsigned char c = s[i];
        if (c < 0x80) {
            *w_++ = '\\';
            switch (c) {
            case '"': *w_++ = '"'; break;
            case '\\': *w_++ = '\\'; break;
            case '\n': *w_++ = 'n'; break;
            case '\r': *w_++ = 'r'; break;
            case '\t': *w_++ = 't'; break;
            case '\b': *w_++ = 'b'; break;
            case '\f': *w_++ = 'f'; break;
            default:
                *w_++ = 'u';
                *w_++ = '0';
                *w_++ = '0';
                *w_++ = kHex[c >> 4];
                *w_++ = kHex[c & 0x0F];
            }
            ++i;
            continue;
        }

        // A multi-byte sequence: the lead byte fixes its length and the range
        // of its second byte (no overlong forms, no surrogates, nothing past
        // U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        std::size_t valid = length == 0 ? 0 : 1;
        while (valid > 0 && valid < length && i + valid < n) {
            unsigned char next = s[i + valid];
            unsigned char lo = valid == 1 ? low : 0x80;
            unsigned char hi = valid == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++valid;
        }
        if (valid == length && length > 0) {
            std::memcpy(w_, s + i, length);
            w_ += length;
            i += length;
        } else {
            std::memcpy(w_, kReplacement, 3);
            w_ += 3;
            i += valid == 0 ? 1 : valid;
        }
    }
    room(1);
    *w_++ = '"';
}

// The packet's text up to its payload's first value: `{"id":…,"action":…`.
void writeHead(JsonWriter& out, std::string_view id, WSAction action) {
    out.raw("{\"id\":");
    out.string(id);
    out.raw(",\"action\":");
    out.string(rawValue(action));
}

void writeTail(JsonWriter& out, Timestamp timestamp) {
    out.raw(",\"timestamp\":");
    // The usual date needs no escaping and no string of its own.
    std::array<char, 20> date;
    if (writeInternetDateTime(timestamp, date)) {
        out.raw("\"");
        out.raw(std::string_view(date.data(), date.size()));
        out.raw("\"");
    } else {
        out.string(formatInternetDateTime(timestamp));
    }
    out.raw("}");
}

}  // namespace

std::size_t WSPacket::write(std::string& out) const {
    std::size_t raw = id_.size();
    if (payload_)
        for (const auto& [key, value] : *payload_) raw += key.size() + value.size() + 6;
    JsonWriter writer(out, raw);
    writeHead(writer, id_, action_);
    if (payload_) {
        writer.raw(",\"payload\":{");
        bool first = true;
        for (const auto& [key, value] : *payload_) {
            if (!first) writer.raw(",");
            first = false;
            writer.string(key);
            writer.raw(":");
            writer.string(value);
        }
        writer.raw("}");
    }
    writeTail(writer, timestamp_);
    return writer.written();
}

std::string WSPacket::encode() const {
    std::string text;
    text.resize(write(text));
    return text;
}

std::string_view WSPacket::encodeInto(std::string& buffer) const {
    // Writing may move the buffer: its start is read after.
    auto length = write(buffer);
    return {buffer.data(), length};
}

std::optional<std::string> WSPacket::encodeWithOneValue(WSAction action, std::string_view id, std::string_view key,
                                                        std::size_t valueBytes, const ValueWriter& writeValue) {
    std::string text;
    JsonWriter out(text, id.size() + key.size() + valueBytes);
    writeHead(out, id, action);
    out.raw(",\"payload\":{");
    out.string(key);
    out.raw(":\"");
    bool written = true;
    out.fill(valueBytes, [&](char* at) {
        auto count = writeValue(at);
        written = count.has_value();
        return count.value_or(0);
    });
    if (!written) return std::nullopt;
    out.raw("\"}");
    writeTail(out, std::chrono::system_clock::now());
    text.resize(out.written());
    return text;
}

namespace {

using boost::json::error_code;
using boost::json::string_view;

// What one top-level key held; a later duplicate of the key replaces it.
enum class Seen : std::uint8_t { absent, string, null, object, other };

// Reads the packet's fields straight from the parser's events, without
// building a document: only the four keys are kept, everything else is
// parsed (so malformed text still fails) and dropped.
class PacketHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    enum class Field : std::uint8_t { none, id, action, payload, timestamp };

    bool rootIsObject = false;
    Seen id = Seen::absent, action = Seen::absent, payload = Seen::absent, timestamp = Seen::absent;
    std::string idText, actionText, timestampText;
    WSPacket::Payload payloadMap;
    bool payloadHasNonString = false;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        if (depth_ == 0) {
            rootIsObject = true;
        } else if (depth_ == 1) {
            if (field_ == Field::payload) {
                payload = Seen::object;
                payloadMap.clear();
                payloadHasNonString = false;
                inPayload_ = true;
            } else {
                markOther();
            }
        } else if (depth_ == 2 && inPayload_) {
            payloadHasNonString = true;
        }
        ++depth_;
        return true;
    }

    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        if (depth_ == 1) inPayload_ = false;
        return true;
    }

    bool on_array_begin(error_code&) {
        scalar();
        ++depth_;
        return true;
    }

    bool on_array_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (!inKey_) {
            key_.clear();
            inKey_ = true;
        }
        key_.append(s.data(), s.size());
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code&) {
        std::string_view key(s.data(), s.size());
        if (inKey_) {
            key_.append(s.data(), s.size());
            key = key_;
            inKey_ = false;
        }
        if (depth_ == 1) {
            field_ = fieldFor(key);
        } else if (depth_ == 2 && inPayload_) {
            if (key.data() != key_.data()) key_.assign(key);
        }
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (!inString_) {
            part_.clear();
            inString_ = true;
        }
        part_.append(s.data(), s.size());
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code&) {
        std::string_view text(s.data(), s.size());
        if (inString_) {
            part_.append(s.data(), s.size());
            text = part_;
            inString_ = false;
        }
        if (depth_ == 1) {
            switch (field_) {
            case Field::id:
                id = Seen::string;
                idText.assign(text);
                break;
            case Field::action:
                action = Seen::string;
                actionText.assign(text);
                break;
            case Field::timestamp:
                timestamp = Seen::string;
                timestampText.assign(text);
                break;
            case Field::payload: payload = Seen::other; break;
            case Field::none: break;
            }
        } else if (depth_ == 2 && inPayload_) {
            auto [it, inserted] = payloadMap.try_emplace(key_);
            it->second.assign(text);
        }
        return true;
    }

    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code&) { return scalar(); }
    bool on_uint64(std::uint64_t, string_view, error_code&) { return scalar(); }
    bool on_double(double, string_view, error_code&) { return scalar(); }
    bool on_bool(bool, error_code&) { return scalar(); }

    bool on_null(error_code&) {
        if (depth_ == 1 && field_ == Field::payload) {
            payload = Seen::null;
            return true;
        }
        return scalar();
    }

    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    static Field fieldFor(std::string_view key) noexcept {
        if (key == "id") return Field::id;
        if (key == "action") return Field::action;
        if (key == "payload") return Field::payload;
        if (key == "timestamp") return Field::timestamp;
        return Field::none;
    }

    // A value that is neither a string nor an object where one was wanted.
    bool scalar() {
        if (depth_ == 1)
            markOther();
        else if (depth_ == 2 && inPayload_)
            payloadHasNonString = true;
        return true;
    }

    void markOther() {
        switch (field_) {
        case Field::id: id = Seen::other; break;
        case Field::action: action = Seen::other; break;
        case Field::payload: payload = Seen::other; break;
        case Field::timestamp: timestamp = Seen::other; break;
        case Field::none: break;
        }
    }

    std::size_t depth_ = 0;
    Field field_ = Field::none;
    bool inPayload_ = false;
    bool inKey_ = false;
    bool inString_ = false;
    std::string key_;
    std::string part_;
};

[[noreturn]] void fail(std::string what) { throw DecodingError(std::move(what)); }

void requireString(Seen seen, std::string_view key) {
    if (seen == Seen::absent) fail("key not found: " + std::string(key));
    if (seen == Seen::null) fail("value not found: " + std::string(key));
    if (seen != Seen::string) fail("type mismatch: " + std::string(key));
}

}  // namespace

WSPacket WSPacket::decode(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(kMaxBytes))
        throw WSPacketError(static_cast<std::int64_t>(bytes.size()));

    boost::json::basic_parser<PacketHandler> parser(boost::json::parse_options{});
    error_code ec;
    std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
    if (!ec && used < bytes.size()) ec = boost::json::error::extra_data;
    if (ec) fail("data corrupted: " + ec.message());

    auto& h = parser.handler();
    if (!h.rootIsObject) fail("type mismatch: packet");

    requireString(h.id, "id");
    requireString(h.action, "action");
    auto action = actionFromRawValue(h.actionText);
    if (!action) fail("data corrupted: unknown action " + h.actionText);

    std::optional<Payload> payload;
    if (h.payload == Seen::object) {
        if (h.payloadHasNonString) fail("type mismatch: payload");
        payload.emplace(std::move(h.payloadMap));
    } else if (h.payload != Seen::absent && h.payload != Seen::null) {
        fail("type mismatch: payload");
    }

    requireString(h.timestamp, "timestamp");
    auto stamp = parseInternetDateTime(h.timestampText);
    if (!stamp) fail("data corrupted: timestamp " + h.timestampText);

    return WSPacket(std::move(h.idText), *action, std::move(payload), *stamp);
}

}  // namespace bexil
