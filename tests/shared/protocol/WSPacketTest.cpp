#include "shared/protocol/WSPacket.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "shared/util/Uuid.hpp"

namespace bexil {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A packet's JSON with the given fields spliced in as raw JSON text.
std::string packetJson(const std::string& action = R"("git:diff")", const std::string& payload = "",
                       const std::string& timestamp = R"("2026-01-31T09:15:02Z")",
                       const std::string& id = R"("7C2A55D1-3C59-4F43-9B8E-0C4D3B1F6A21")") {
    std::string text = "{\"id\":" + id + ",\"action\":" + action;
    if (!payload.empty()) text += ",\"payload\":" + payload;
    return text + ",\"timestamp\":" + timestamp + "}";
}

Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

boost::json::object parsedObject(const std::string& text) { return boost::json::parse(text).as_object(); }

TEST(WSPacketTest, NewPacketHasUpperCaseUuidIdAndTheCurrentTime) {
    auto before = system_clock::now();
    WSPacket a(WSAction::ping), b(WSAction::ping);
    auto after = system_clock::now();
    EXPECT_EQ(a.id().size(), 36u);
    ASSERT_TRUE(parseUuid(a.id()));
    EXPECT_EQ(a.id(), uuidUpper(*parseUuid(a.id())));
    EXPECT_NE(a.id(), b.id());
    EXPECT_GE(a.timestamp(), before);
    EXPECT_LE(a.timestamp(), after);
    EXPECT_FALSE(a.payload());

    WSPacket reply(WSAction::pong, WSPacket::Payload{}, std::string("abc"));
    EXPECT_EQ(reply.id(), "abc");
}

TEST(WSPacketTest, EncodesCompactJsonWithWholeSecondUtcTimestamp) {
    WSPacket packet(WSAction::gitDiff, WSPacket::Payload{{"path", "/tmp/repo"}}, std::string("ID-1"));
    auto text = packet.encode();
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    auto obj = parsedObject(text);
    EXPECT_EQ(obj.size(), 4u);
    EXPECT_EQ(obj.at("id"), "ID-1");
    EXPECT_EQ(obj.at("action"), "git:diff");
    EXPECT_EQ(obj.at("payload").as_object().at("path"), "/tmp/repo");
    std::string stamp(obj.at("timestamp").as_string());
    EXPECT_EQ(stamp, formatInternetDateTime(packet.timestamp()));
    ASSERT_EQ(stamp.size(), 20u) << stamp;
    EXPECT_EQ(stamp.back(), 'Z');
}

TEST(WSPacketTest, AbsentPayloadIsLeftOutAndReadsBackAbsent) {
    WSPacket packet(WSAction::ping);
    auto text = packet.encode();
    EXPECT_FALSE(parsedObject(text).contains("payload")) << text;
    EXPECT_FALSE(WSPacket::decode(text).payload());
    EXPECT_FALSE(WSPacket::decode(packetJson(R"("ping")", "null")).payload());
    EXPECT_FALSE(WSPacket::decode(text).value("anything"));
}

TEST(WSPacketTest, EmptyPayloadIsWrittenAsEmptyObjectAndStaysPresent) {
    WSPacket packet(WSAction::workspaceList, WSPacket::Payload{});
    auto text = packet.encode();
    EXPECT_EQ(parsedObject(text).at("payload"), boost::json::object{});
    auto decoded = WSPacket::decode(text);
    ASSERT_TRUE(decoded.payload());
    EXPECT_TRUE(decoded.payload()->empty());
}

TEST(WSPacketTest, RoundTripKeepsIdActionPayloadAndTruncatesTimeToSeconds) {
    WSPacket::Payload payload{
        {"quote\"and\\slash", "line\nbreak\ttab\r\x01\x1f"},
        {"json", R"({"nested":[1,2,{"x":"y"}]})"},
        {"unicode", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE2\x80\xA8"},
        {"", ""},
        {"base64", "AAEC/w=="},
    };
    WSPacket packet(WSAction::e2eEncrypted, payload);
    auto decoded = WSPacket::decode(packet.encode());
    EXPECT_EQ(decoded.id(), packet.id());
    EXPECT_EQ(decoded.action(), WSAction::e2eEncrypted);
    EXPECT_EQ(decoded.payload(), payload);
    EXPECT_EQ(decoded.timestamp(), floor<seconds>(packet.timestamp()));
    EXPECT_EQ(decoded.value("base64"), "AAEC/w==");
}

TEST(WSPacketTest, LongTextOfEveryKindRoundTripsWhateverItsEscapes) {
    std::string mixed;
    for (int i = 0; i < 3000; ++i) mixed += std::string(i % 13, 'a') + "\n\"\x01\xC3\xA9\xF0\x9F\x98\x80\\";
    const std::vector<std::string> texts{
        [] {
            std::string y;
            for (int i = 0; i < 100000; ++i) y += "y\n";
            return y;
        }(),
        std::string(200000, 'x'),
        std::string(4093, 'x') + "\n" + std::string(9000, 'z') + "\t",
        std::string(50000, '\x1f'),
        mixed,
    };
    // One buffer for all of them, large ones before small: its old text
    // never shows through.
    std::string buffer;
    for (const auto& text : texts) {
        WSPacket packet(WSAction::terminalOutput, WSPacket::Payload{{"output", text}, {"sessionId", "S"}});
        auto encoded = packet.encode();
        EXPECT_EQ(boost::json::parse(encoded).at("payload").at("output").as_string(), text);
        EXPECT_EQ(WSPacket::decode(encoded).value("output"), text);
        EXPECT_EQ(packet.encodeInto(buffer), encoded);
    }
}

TEST(WSPacketTest, EveryActionTravelsThroughAPacket) {
    for (auto action : kAllWSActions) {
        auto decoded = WSPacket::decode(WSPacket(action).encode());
        EXPECT_EQ(decoded.action(), action) << rawValue(action);
    }
}

TEST(WSPacketTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"ok\xFFok", "ok" + r + "ok"},
        {"\xC3", r},                          // cut short at the end
        {"\xC3(", r + "("},                   // bad continuation
        {"\xC0\xAF", r + r},                  // overlong
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xE2\x82", r},                      // a valid start, cut short
        {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + r},
    };
    for (const auto& c : cases) {
        WSPacket packet(WSAction::terminalOutput, WSPacket::Payload{{"text", c.in}});
        auto text = packet.encode();
        boost::system::error_code ec;
        boost::json::parse(text, ec);
        EXPECT_FALSE(ec) << text;
        EXPECT_EQ(WSPacket::decode(text).value("text"), c.out);
    }
}

TEST(WSPacketTest, RefusesInputOverOneMebibyteBeforeParsing) {
    // Exactly the limit: a valid packet padded with white space.
    std::string exact = packetJson();
    exact.insert(exact.size() - 1, static_cast<std::size_t>(WSPacket::kMaxBytes) - exact.size(), ' ');
    ASSERT_EQ(exact.size(), 1'048'576u);
    EXPECT_EQ(WSPacket::decode(exact).action(), WSAction::gitDiff);

    // A payload value that fills the packet to the limit is kept whole.
    std::string big = packetJson(R"("file:read_result")", "{\"content\":\"\"}");
    const std::size_t fill = static_cast<std::size_t>(WSPacket::kMaxBytes) - big.size();
    big.insert(big.find("\"\"}") + 1, fill, 'x');
    ASSERT_EQ(big.size(), 1'048'576u);
    EXPECT_EQ(WSPacket::decode(big).value("content"), std::string(fill, 'x'));

    // One byte more fails with the count, even when the text is no JSON.
    for (const std::string& over : {exact + " ", std::string(1'048'577, '{')}) {
        try {
            WSPacket::decode(over);
            ADD_FAILURE() << "decoded " << over.size() << " bytes";
        } catch (const WSPacket::WSPacketError& e) {
            EXPECT_EQ(e.kind(), WSPacket::WSPacketError::Kind::payloadTooLarge);
            EXPECT_EQ(e.byteCount(), 1'048'577);
            EXPECT_EQ(e.errorDescription(), "WSPacket too large: 1048577 bytes (max 1048576)");
            EXPECT_STREQ(e.what(), "WSPacket too large: 1048577 bytes (max 1048576)");
        }
    }
    EXPECT_EQ(WSPacket::WSPacketError(16'777'216).errorDescription(),
              "WSPacket too large: 16777216 bytes (max 1048576)");
}

TEST(WSPacketTest, TimestampMustBeInternetDateTimeWithoutFraction) {
    struct Case {
        const char* text;
        std::optional<Timestamp> expected;
    };
    const std::vector<Case> cases = {
        {"2026-01-31T09:15:02Z", utc(2026, 1, 31, 9, 15, 2)},
        {"2026-01-31T11:15:02+02:00", utc(2026, 1, 31, 9, 15, 2)},
        {"2026-01-31T03:45:02-05:30", utc(2026, 1, 31, 9, 15, 2)},
        {"2026-01-01T00:30:00+01:00", utc(2025, 12, 31, 23, 30, 0)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
        {"2026-01-31T09:15:02.123Z", std::nullopt},
        {"2026-01-31T09:15:02", std::nullopt},
        {"2026-01-31 09:15:02Z", std::nullopt},
        {"2026-01-31T09:15Z", std::nullopt},
        {"2026-01-31T09:15:02+0200", std::nullopt},
        {"2026-02-29T09:15:02Z", std::nullopt},
        {"2026-01-31T24:00:00Z", std::nullopt},
        {"2026-01-31T09:15:02Z ", std::nullopt},
        {"9999-12-31T23:59:59-23:59", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto text = packetJson(R"("ping")", "", std::string("\"") + c.text + "\"");
        if (c.expected) {
            EXPECT_EQ(WSPacket::decode(text).timestamp(), *c.expected) << c.text;
        } else {
            EXPECT_THROW(WSPacket::decode(text), DecodingError) << c.text;
        }
    }
}

TEST(WSPacketTest, RefusesActionsOutsideTheList) {
    for (const char* action : {"git:blame", "GIT:DIFF", "Git:diff", " git:diff", "git:diff ", "auth:", "auth ", "",
                               "git:diff\\u0000", "workspace"}) {
        EXPECT_THROW(WSPacket::decode(packetJson(std::string("\"") + action + "\"")), DecodingError) << action;
    }
    // Written with escapes, a listed action is still that action.
    EXPECT_EQ(WSPacket::decode(packetJson(R"("git\u003adiff")")).action(), WSAction::gitDiff);
    EXPECT_EQ(WSPacket::decode(packetJson(R"("error")", R"({"message":"x"})")).action(), WSAction::error);
}

TEST(WSPacketTest, RefusesMalformedPackets) {
    const std::string id = R"("ID")";
    const std::vector<std::string> cases = {
        "",
        "null",
        "[]",
        R"("text")",
        "{",
        packetJson() + "x",
        packetJson() + "{}",
        packetJson().substr(0, 30),
        // Missing fields.
        R"({"action":"ping","timestamp":"2026-01-31T09:15:02Z"})",
        R"({"id":"A","timestamp":"2026-01-31T09:15:02Z"})",
        R"({"id":"A","action":"ping"})",
        // Wrong types.
        packetJson(R"("ping")", "", R"("2026-01-31T09:15:02Z")", "42"),
        packetJson(R"("ping")", "", R"("2026-01-31T09:15:02Z")", "null"),
        packetJson("7"),
        packetJson("null"),
        packetJson(R"(["ping"])"),
        packetJson(R"("ping")", "", "1769850902"),
        packetJson(R"("ping")", "", "null"),
        // Payload that is no map of text to text.
        packetJson(R"("ping")", R"("a=b")"),
        packetJson(R"("ping")", R"(["a"])"),
        packetJson(R"("ping")", "0"),
        packetJson(R"("ping")", R"({"n":1})"),
        packetJson(R"("ping")", R"({"ok":"x","n":1.5})"),
        packetJson(R"("ping")", R"({"b":true})"),
        packetJson(R"("ping")", R"({"v":null})"),
        packetJson(R"("ping")", R"({"o":{"k":"v"}})"),
        packetJson(R"("ping")", R"({"a":["v"]})"),
        // Not UTF-8, and JSON extensions.
        packetJson(R"("ping")", "{\"t\":\"\xFF\"}"),
        packetJson(R"("ping")", R"({"t":"x",})"),
        "/* c */" + packetJson(),
    };
    for (const auto& text : cases) EXPECT_THROW(WSPacket::decode(text), DecodingError) << text;
}

TEST(WSPacketTest, AcceptsAnyIdAnyKeyOrderAndIgnoresOtherKeys) {
    auto packet = WSPacket::decode(
        R"( { "timestamp" : "2026-01-31T09:15:02Z", "extra": {"deep": [1, {"id": 5}]}, "payload": {"k": "v"},)"
        R"( "action": "git:diff", "id": "abc", "more": null } )");
    EXPECT_EQ(packet.id(), "abc");
    EXPECT_EQ(packet.action(), WSAction::gitDiff);
    EXPECT_EQ(packet.payload(), (WSPacket::Payload{{"k", "v"}}));
    EXPECT_EQ(packet.timestamp(), utc(2026, 1, 31, 9, 15, 2));

    // A reply carries a request's id back unchanged, whatever it is.
    auto reply = WSPacket(WSAction::gitDiffResult, std::nullopt, packet.id());
    EXPECT_EQ(WSPacket::decode(reply.encode()).id(), "abc");
    EXPECT_EQ(WSPacket::decode(packetJson(R"("ping")", "", R"("2026-01-31T09:15:02Z")", R"("")")).id(), "");
}

TEST(WSPacketTest, ReadsEscapedAndLongTextAndKeepsTheLastOfDuplicateKeys) {
    // Long runs of escapes arrive from the parser in pieces.
    std::string escaped, plain;
    for (int i = 0; i < 5000; ++i) {
        escaped += "\\u00e9\\n";
        plain += "\xC3\xA9\n";
    }
    auto packet = WSPacket::decode(packetJson(R"("terminal:output")",
                                              "{\"" + escaped + "\":\"" + escaped + "\",\"\\u006b\":\"v\"}",
                                              R"("2026-01-31T09:15:02\u005a")", "\"" + escaped + "\""));
    EXPECT_EQ(packet.id(), plain);
    EXPECT_EQ(packet.value(plain), plain);
    EXPECT_EQ(packet.value("k"), "v");
    EXPECT_EQ(packet.timestamp(), utc(2026, 1, 31, 9, 15, 2));

    auto dup = WSPacket::decode(
        R"({"id":"first","id":"second","action":"ping","action":"pong","timestamp":"2026-01-31T09:15:02Z",)"
        R"("payload":{"n":1},"payload":{"a":"1","a":"2","b":"3"}})");
    EXPECT_EQ(dup.id(), "second");
    EXPECT_EQ(dup.action(), WSAction::pong);
    EXPECT_EQ(dup.payload(), (WSPacket::Payload{{"a", "2"}, {"b", "3"}}));

    auto nulled = WSPacket::decode(packetJson(R"("ping")", R"({"a":"1"},"payload":null)"));
    EXPECT_FALSE(nulled.payload());
}

}  // namespace
}  // namespace bexil
