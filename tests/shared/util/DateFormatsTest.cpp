#include "shared/util/DateFormats.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace bexil {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, milliseconds ms = 0ms) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + ms;
}

TEST(DateFormatsTest, InternetDateTimeIsUtcWithWholeSeconds) {
    EXPECT_EQ(formatInternetDateTime(utc(2026, 1, 31, 9, 15, 2, 999ms)), "2026-01-31T09:15:02Z");
    EXPECT_EQ(formatInternetDateTime(utc(1999, 12, 31, 23, 59, 59)), "1999-12-31T23:59:59Z");
    EXPECT_EQ(formatInternetDateTime(utc(2024, 2, 29, 0, 0, 0) + 1us), "2024-02-29T00:00:00Z");
    EXPECT_EQ(formatInternetDateTime(Timestamp{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatInternetDateTime(utc(1969, 12, 31, 23, 59, 59, 500ms)), "1969-12-31T23:59:59Z");
}

TEST(DateFormatsTest, BackendDateHasThreeFractionDigitsAndNoZone) {
    EXPECT_EQ(formatBackendDate(utc(2026, 1, 31, 9, 15, 2, 123ms)), "2026-01-31T09:15:02.123");
    EXPECT_EQ(formatBackendDate(utc(2026, 1, 31, 9, 15, 2)), "2026-01-31T09:15:02.000");
    EXPECT_EQ(formatBackendDate(utc(2026, 1, 31, 9, 15, 2, 7ms) + 999us), "2026-01-31T09:15:02.007");
    auto now = floor<milliseconds>(system_clock::now());
    EXPECT_EQ(parseBackendDate(formatBackendDate(now)), now);
}

TEST(DateFormatsTest, ReadsBackendDatesWithOrWithoutFractionAndZone) {
    struct Case {
        const char* text;
        std::optional<Timestamp> expected;
    };
    const auto base = utc(2026, 1, 31, 9, 15, 2);
    const std::vector<Case> cases = {
        {"2026-01-31T09:15:02", base},
        {"2026-01-31T09:15:02.123", base + 123ms},
        {"2026-01-31T09:15:02.5", base + 500ms},
        {"2026-01-31T09:15:02.123456", base + 123456us},
        {"2026-01-31T09:15:02.123456789123", base + duration_cast<Timestamp::duration>(123456789ns)},
        {"2026-01-31T09:15:02Z", base},
        {"2026-01-31T09:15:02.250Z", base + 250ms},
        {"2026-01-31T11:15:02+02:00", base},
        {"2026-01-31T11:15:02.123456+02:00", base + 123456us},
        {"2026-01-31T09:15:02+00:00", base},
        {"2026-01-31T04:15:02-05:00", base},
        {"2026-01-31", std::nullopt},
        {"2026-01-31T09:15", std::nullopt},
        {"2026-01-31T09:15:02.", std::nullopt},
        {"2026-01-31T09:15:02.Z", std::nullopt},
        {"2026-01-31T09:15:02.12a", std::nullopt},
        {"2026-01-31T09:15:02+02", std::nullopt},
        {"2026-01-31T09:15:02 ", std::nullopt},
        {"2026-13-01T09:15:02", std::nullopt},
        {"2026-02-29T09:15:02", std::nullopt},
        {"2026-01-32T09:15:02", std::nullopt},
        {"2026-01-31T25:15:02", std::nullopt},
        {"2026-01-31T09:60:02", std::nullopt},
        {"26-01-31T09:15:02", std::nullopt},
        {"yesterday", std::nullopt},
        // Instants a timestamp cannot hold are unreadable, not wrapped round.
        {"2200-06-01T00:00:00.5Z", utc(2200, 6, 1, 0, 0, 0, 500ms)},
        {"1700-06-01T00:00:00", utc(1700, 6, 1, 0, 0, 0)},
        {"2300-01-01T00:00:00", std::nullopt},
        {"1600-01-01T00:00:00Z", std::nullopt},
        {"9999-12-31T23:59:59.999-23:59", std::nullopt},
        {"0000-01-01T00:00:00+23:59", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseBackendDate(c.text), c.expected) << c.text;
}

TEST(DateFormatsTest, InternetDateTimeNeedsAZoneAndNoFraction) {
    const auto base = utc(2026, 1, 31, 9, 15, 2);
    EXPECT_EQ(parseInternetDateTime("2026-01-31T09:15:02Z"), base);
    EXPECT_EQ(parseInternetDateTime("2026-01-31T11:15:02+02:00"), base);
    EXPECT_EQ(parseInternetDateTime(formatInternetDateTime(base)), base);
    EXPECT_EQ(parseInternetDateTime("2261-12-31T23:59:59Z"), utc(2261, 12, 31, 23, 59, 59));
    for (const char* text : {"2263-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "9999-12-31T23:59:59-23:59",
                             "2026-01-31T09:15:02.123Z", "2026-01-31T09:15:02", "2026-01-31T09:15:02+2:00",
                             "2026-01-31T09:15:02+24:00", "2026-01-31T09:15:02+02:60", "2026-01-31T09:15:02ZZ"}) {
        EXPECT_FALSE(parseInternetDateTime(text)) << text;
    }
}

}  // namespace
}  // namespace bexil
