/*
 * Turns Timestamps into ISO-8601 text and back. Writing goes through split, which breaks an
 * instant into UTC calendar fields. Reading goes through small helpers that share one cursor, then
 * through toTimestamp, which refuses instants out of range. Both parsers accept a text only if the
 * cursor ends exactly at its end. The text kept by the fast writer is per thread, so calls on
 * different threads need no lock.
 */
#include "shared/util/DateFormats.hpp"

#include <fmt/format.h>

namespace bexil {
namespace {

using namespace std::chrono;

struct Fields {
    int year, month, day, hour, minute, second;
};

// Rounds down rather than towards zero, so instants before 1970 keep a time of day that is not
// negative: 1 ms before the epoch becomes day -1 plus 86399999 ms, which reads 1969-12-31 23:59:59
// with fraction 999. `fraction` may be null.
Fields split(Timestamp time, milliseconds* fraction) {
    auto ms = floor<milliseconds>(time);
    auto day = floor<days>(ms);
    year_month_day ymd{day};
    hh_mm_ss hms{ms - day};
    if (fraction) *fraction = hms.subseconds();
    return {int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
            int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) noexcept {
    if (pos + width > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // The cursor and `out` change only here, after every digit has been checked; a failed read
    // leaves both as they were.
    pos += width;
    out = value;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) noexcept {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Date and time of day, "YYYY-MM-DDTHH:MM:SS", as seconds since the epoch.
std::optional<sys_seconds> readDateTime(std::string_view text, std::size_t& pos) noexcept {
    int y, mo, d, h, mi, s;
    if (!digits(text, pos, 4, y) || !expect(text, pos, '-') || !digits(text, pos, 2, mo) || !expect(text, pos, '-') ||
        !digits(text, pos, 2, d))
        return std::nullopt;
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
    ++pos;
    if (!digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, mi) || !expect(text, pos, ':') ||
        !digits(text, pos, 2, s))
        return std::nullopt;
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // ok() refuses days the month lacks, such as 02-30, which the sum below would otherwise roll
    // into March. Second 60 is let through for leap seconds and lands on the next minute: 23:59:60
    // becomes 00:00:00 of the following day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

// "Z" or "+HH:MM" / "-HH:MM", as the offset to subtract to reach UTC.
std::optional<seconds> readZone(std::string_view text, std::size_t& pos) noexcept {
    if (pos >= text.size()) return std::nullopt;
    char c = text[pos];
    if (c == 'Z' || c == 'z') {
        ++pos;
        return seconds{0};
    }
    if (c != '+' && c != '-') return std::nullopt;
    ++pos;
    int h, m;
    if (!digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, m) || h > 23 || m > 59)
        return std::nullopt;
    seconds offset = hours{h} + minutes{m};
    // The sign is that of local time relative to UTC, so callers subtract: 09:15:02+02:00 gives
    // 7200 seconds and the instant 07:15:02Z.
    return c == '+' ? offset : -offset;
}

// The instant as a Timestamp; nothing when it lies outside what a Timestamp
// can hold (roughly the years 1678 to 2261), where converting would overflow.
std::optional<Timestamp> toTimestamp(sys_seconds utc, nanoseconds fraction) noexcept {
    // The range is checked in whole seconds, before scaling to finer ticks could overflow. The
    // second held back at each end leaves room for the fraction, which is added afterwards and is
    // below one second.
    constexpr auto lowest = ceil<seconds>(Timestamp::min().time_since_epoch()) + seconds{1};
    constexpr auto highest = floor<seconds>(Timestamp::max().time_since_epoch()) - seconds{1};
    auto since = utc.time_since_epoch();
    if (since < lowest || since > highest) return std::nullopt;
    return Timestamp{duration_cast<Timestamp::duration>(since)} + duration_cast<Timestamp::duration>(fraction);
}

}  // namespace

bool writeInternetDateTime(Timestamp time, std::array<char, 20>& out) noexcept {
    // Packets come in bursts within one second: its text is kept.
    thread_local seconds lastSecond = seconds::min();
    thread_local std::array<char, 20> lastText;
    const auto second = floor<seconds>(time).time_since_epoch();
    // The first call on a thread cannot match: seconds::min() lies far below any second a
    // Timestamp reaches, so lastText is not read before it has been filled.
    if (second == lastSecond) {
        out = lastText;
        return true;
    }
    auto f = split(time, nullptr);
    // Leaves before `out` or the kept text is touched, so the last good second stays usable.
    if (f.year < 0 || f.year > 9999) return false;
    // Every packet carries one of these: written by hand, it costs a few
    // stores instead of a format call.
    auto put = [&](std::size_t at, int value, std::size_t width) {
        // Fills from the last digit backwards, padding with zeros: 7 at width 2 writes '7', then
        // '0' in front of it.
        for (std::size_t i = width; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, f.year, 4);
    out[4] = '-';
    put(5, f.month, 2);
    out[7] = '-';
    put(8, f.day, 2);
    out[10] = 'T';
    put(11, f.hour, 2);
    out[13] = ':';
    put(14, f.minute, 2);
    out[16] = ':';
    put(17, f.second, 2);
    out[19] = 'Z';
    // Second and text are stored together, and only once the text is complete, since a later match
    // copies the text unchecked.
    lastSecond = second;
    lastText = out;
    return true;
}

std::string formatInternetDateTime(Timestamp time) {
    std::array<char, 20> text;
    if (writeInternetDateTime(time, text)) return std::string(text.data(), text.size());
    // Reached only for years the fixed buffer cannot take. {:04} is a minimum width, so a year of
    // 10000 would keep its five digits.
    auto f = split(time, nullptr);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::optional<Timestamp> parseInternetDateTime(std::string_view text) noexcept {
    std::size_t pos = 0;
    auto base = readDateTime(text, pos);
    if (!base) return std::nullopt;
    auto zone = readZone(text, pos);
    // A fraction fails here too: readZone finds '.' where it needs a zone.
    if (!zone || pos != text.size()) return std::nullopt;
    return toTimestamp(*base - *zone, nanoseconds{0});
}

// Digits past the millisecond are cut, not rounded, so parsing the text back can give a slightly
// earlier instant than `time`.
std::string formatBackendDate(Timestamp time) {
    milliseconds fraction{};
    auto f = split(time, &fraction);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", f.year, f.month, f.day, f.hour, f.minute, f.second,
                       fraction.count());
}

std::optional<Timestamp> parseBackendDate(std::string_view text) noexcept {
    std::size_t pos = 0;
    auto base = readDateTime(text, pos);
    if (!base) return std::nullopt;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past nanoseconds carry nothing a timestamp keeps.
            if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        // A point must have at least one digit after it.
        if (pos == start) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight
        // times, giving 500000000. With nine digits or more, `count` is already past the loop.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    seconds offset{0};
    if (pos < text.size()) {
        auto zone = readZone(text, pos);
        if (!zone || pos != text.size()) return std::nullopt;
        offset = *zone;
    }
    return toTimestamp(*base - offset, nanoseconds{nanos});
}

}  // namespace bexil
