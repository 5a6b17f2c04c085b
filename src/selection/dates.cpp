/*
 * Turns the modification texts of inventory items into intervals of local wall-clock time, and
 * local times back into ISO text. A text is trimmed and cleaned, then tried as ISO 8601, as an
 * English date and last as an age such as "3 days ago", which is counted back from the caller's
 * anchor. The calendar work is integer arithmetic on day numbers and microseconds since 1970, so
 * the computer's time zone matters just where a UTC instant or the system clock is converted. Text
 * that no rule reads gives an empty optional rather than an exception. The one shared state is the
 * compiled patterns, built on first use.
 */
#include "selection/dates.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/inventory_item.h"
#include "common/json_text.h"
#include "common/pattern.h"
#include "common/system_files.h"
#include "common/utf8.h"

namespace kestrabel {
namespace {

using std::chrono::microseconds;
constexpr long long MICROS_PER_SECOND = 1'000'000;
constexpr long long MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

// ---- Calendar arithmetic (proleptic Gregorian, day 0 = 1970-01-01) ---------------------

long long days_from_civil(long long y, long long m, long long d) {
    // Years are counted from March here, so January and February belong to the year before and a
    // leap day comes last, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down first to land in the right
    // 400-year era; an era has 146097 days.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 1 March of year 0 to 1 January 1970. For 1970-01-01 the
    // era is 4 and doe is 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

struct Civil {
    long long year;
    int month;
    int day;
};

// Inverse of days_from_civil, through the same March-based years and 400-year eras. Day 0 gives
// era 4, yoe 369, doy 306 and mp 10, hence day 1, month 1 and, with the step back to January
// years, 1970.
Civil civil_from_days(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // The corrections take out the leap days passed so far, so that dividing by 365 cannot run
    // into the next year on the last day of a leap year.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

bool is_leap(long long year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, since it indexes the table unchecked.
int month_length(long long year, int month) {
    static constexpr int LENGTHS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : LENGTHS[month - 1];
}

// The month is tested before month_length is called, and the short circuit keeps a bad month from
// indexing its table. Years are held to 1 to 9999, the range that four digits can write.
bool valid_date(long long year, long long month, long long day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= month_length(year, static_cast<int>(month));
}

long long micros_of(LocalTime value) {
    return value.time_since_epoch().count();
}
LocalTime local_from_micros(long long micros) {
    return LocalTime(microseconds(micros));
}

// Rounds toward minus infinity where "/" rounds toward zero. One microsecond before 1970 must fall
// on day -1, not on day 0. The callers pass a positive b.
long long floor_div(long long a, long long b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// For a positive b the result is 0 to b - 1 even when a is negative, which iso_weekday needs for
// days before 1970.
long long floor_mod(long long a, long long b) {
    return a - floor_div(a, b) * b;
}

// Adds days of exactly 24 wall-clock hours, so a midnight stays a midnight even across a
// daylight-saving change. days may be negative.
LocalTime days_later(LocalTime value, long long days) {
    return local_from_micros(micros_of(value) + days * MICROS_PER_DAY);
}

// The first instant an interval may hold; ages reaching further back have no interval.
LocalTime year_one() {
    return local_from_micros(days_from_civil(1, 1, 1) * MICROS_PER_DAY);
}

// The last instant of year 9999.
LocalTime year_9999_end() {
    return local_from_micros(days_from_civil(10000, 1, 1) * MICROS_PER_DAY - 1);
}

// ---- ISO 8601 --------------------------------------------------------------------------

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads count ASCII digits at pos, advancing pos; on failure pos and value are untouched,
// so a caller may keep a default.
bool read_digits(std::string_view text, size_t& pos, size_t count, long long& value) {
    if (pos + count > text.size()) return false;
    long long read = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (!is_digit(c)) return false;
        read = read * 10 + (c - '0');
    }
    value = read;
    pos += count;
    return true;
}

bool read_char(std::string_view text, size_t& pos, char wanted) {
    if (pos < text.size() && text[pos] == wanted) {
        ++pos;
        return true;
    }
    return false;
}

// 1 for Monday to 7 for Sunday; day 0 (1 January 1970) was a Thursday.
long long iso_weekday(long long day_number) {
    return floor_mod(day_number + 3, 7) + 1;
}

// Monday of ISO week 1 is the Monday of the week holding 4 January.
std::optional<long long> iso_week_day(long long year, long long week, long long weekday) {
    if (weekday < 1 || weekday > 7 || week < 1 || week > 53) return std::nullopt;
    const long long jan1 = days_from_civil(year, 1, 1);
    const long long first = iso_weekday(jan1);
    // A year has a week 53 if 1 January is a Thursday, or a Wednesday in a leap year. 2020 began
    // on a Wednesday and was a leap year, so 2020-W53 is accepted.
    if (week == 53 && !(first == 4 || (first == 3 && is_leap(year)))) return std::nullopt;
    // jan1 + 3 is 4 January; going back by its weekday less one reaches Monday. In 2021 that day
    // was itself a Monday, so week 1 starts on 4 January.
    const long long week1_monday = jan1 + 3 - (iso_weekday(jan1 + 3) - 1);
    return week1_monday + (week - 1) * 7 + (weekday - 1);
}

// YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D], YYYYWww[D]; the day number since 1970-01-01.
std::optional<long long> read_iso_date(std::string_view text, size_t& pos) {
    long long year = 0;
    if (!read_digits(text, pos, 4, year) || year < 1) return std::nullopt;
    // The first hyphen settles the style, extended or basic, that the rest of the date must keep.
    const bool extended = read_char(text, pos, '-');
    long long a = 0;
    long long b = 0;
    if (read_char(text, pos, 'W')) {
        if (!read_digits(text, pos, 2, a)) return std::nullopt;
        // Without a weekday the week stands for its Monday.
        b = 1;
        // The weekday is optional, so it is read on a copy of the position. If a hyphen is there
        // but no digit follows, pos stays before the hyphen and b stays 1.
        size_t probe = pos;
        if (extended ? read_char(text, probe, '-') && read_digits(text, probe, 1, b)
                     : read_digits(text, probe, 1, b)) {
            pos = probe;
        }
        const auto day = iso_week_day(year, a, b);
        // The last days of week 52 of 9999 fall in 10000, a year no date is written in.
        if (!day || civil_from_days(*day).year < 1 || civil_from_days(*day).year > 9999) {
            return std::nullopt;
        }
        return day;
    }
    if (!read_digits(text, pos, 2, a)) return std::nullopt;
    // Mixed styles are refused: neither "2024-0305" nor "202403-05" is a date.
    if (extended != read_char(text, pos, '-')) return std::nullopt;
    if (!read_digits(text, pos, 2, b) || !valid_date(year, a, b)) return std::nullopt;
    return days_from_civil(year, a, b);
}

// HH[:MM[:SS[.f...]]] or HH[MM[SS[.f...]]], all of text; microseconds since midnight.
std::optional<long long> read_clock(std::string_view text, bool allow_fraction) {
    size_t pos = 0;
    long long parts[3] = {0, 0, 0};
    if (!read_digits(text, pos, 2, parts[0])) return std::nullopt;
    // The character after the hours decides whether colons are required throughout, so "10:3015"
    // fails.
    const bool extended = pos < text.size() && text[pos] == ':';
    int count = 1;
    while (count < 3 && pos < text.size() && text[pos] != '.' && text[pos] != ',') {
        if (extended && !read_char(text, pos, ':')) return std::nullopt;
        if (!read_digits(text, pos, 2, parts[count])) return std::nullopt;
        ++count;
    }
    long long fraction = 0;
    if (pos < text.size()) {
        // A fraction may follow seconds but not hours or minutes, so "10:30.5" fails. Other
        // leftover text ends here too.
        if (count < 3 || !allow_fraction || (text[pos] != '.' && text[pos] != ',')) {
            return std::nullopt;
        }
        ++pos;
        if (pos == text.size()) return std::nullopt;
        // The first fraction digit is worth 100000 microseconds, so ".5" gives 500000. After six
        // digits scale is 0, and further digits are still checked but add nothing.
        long long scale = 100'000;
        for (; pos < text.size(); ++pos) {
            if (!is_digit(text[pos])) return std::nullopt;
            fraction += (text[pos] - '0') * scale;  // digits past the sixth are dropped
            scale /= 10;
        }
    }
    // Neither "24:00" nor a leap second such as "23:59:60" is accepted.
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
    return ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * MICROS_PER_SECOND + fraction;
}

// Broken-down local time of whole seconds since 1970. Through time_t rather than the
// system clock, whose nanoseconds end in 1677 and 2262.
std::optional<std::tm> local_fields(long long seconds) {
    const auto when = static_cast<std::time_t>(seconds);
    // Converting back and comparing catches a time_t too narrow for the value.
    if (static_cast<long long>(when) != seconds) return std::nullopt;
    return system_files::local_fields(when);
}

// The UTC instant given as local wall-clock fields of the computer's zone; none outside
// years 1 to 9999.
std::optional<LocalTime> utc_to_local(long long utc_micros) {
    // Rounding down keeps the microseconds left over between 0 and 999999 for instants before 1970
    // as well: -1 becomes second -1 and microsecond 999999.
    const long long seconds = floor_div(utc_micros, MICROS_PER_SECOND);
    const auto fields = local_fields(seconds);
    if (!fields) return std::nullopt;
    const long long year = fields->tm_year + 1900LL;
    if (year < 1 || year > 9999) return std::nullopt;
    return local_from_fields(static_cast<int>(year), fields->tm_mon + 1, fields->tm_mday,
                             fields->tm_hour, fields->tm_min, fields->tm_sec,
                             static_cast<int>(utc_micros - seconds * MICROS_PER_SECOND));
}

// Reads a date with an optional time and UTC offset. Without an offset the fields are taken as
// local time already; with one, the instant is converted to the computer's zone. A bare date means
// its midnight.
std::optional<LocalTime> read_iso_text(std::string_view text) {
    size_t pos = 0;
    const auto day = read_iso_date(text, pos);
    if (!day) return std::nullopt;
    long long micros = *day * MICROS_PER_DAY;
    if (pos == text.size()) return local_from_micros(micros);
    // Whatever single character follows the date counts as the separator, be it "T", a space or
    // something else. It is measured as a whole code point so that a multi-byte one is not split.
    size_t separator = 0;
    code_point_at(text, pos, separator);
    std::string_view rest = text.substr(pos + separator);
    // The clock part holds no sign of its own, so the first "+" or "-" starts the offset.
    const size_t sign = rest.find_first_of("+-");
    const auto clock = read_clock(rest.substr(0, sign), true);
    if (!clock) return std::nullopt;
    micros += *clock;
    if (sign == std::string_view::npos) return local_from_micros(micros);
    const std::string_view zone = rest.substr(sign + 1);
    // An offset has at least two hour digits, as in "05", "0530" or "05:30"; three characters fit
    // none of the forms.
    if (zone.size() < 2 || zone.size() == 3) return std::nullopt;
    const auto offset = read_clock(zone, true);
    if (!offset) return std::nullopt;
    // An offset ahead of UTC is subtracted: 12:00+02:00 is 10:00 UTC, and 12:00-02:00 is 14:00
    // UTC.
    const long long utc = micros - (rest[sign] == '-' ? -*offset : *offset);
    return utc_to_local(utc);
}

// ---- English dates and relative ages ---------------------------------------------------

// The patterns let through at most four digits here.
long long digits_value(std::string_view digits) {
    long long value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// Group 1 is the month, group 2 the day and group 3 the year. short_month_pattern and
// numeric_date_pattern keep this numbering, which read_english_date relies on.
const Pattern& full_month_pattern() {
    static const Pattern pattern(
        "\\A(january|february|march|april|may|june|july|august|september|october|november|"
        "december)\\s+([0-9]{1,2}),\\s+([0-9]{4})\\z",
        Pattern::Case::ignored, Pattern::BrokenText::matched_around);
    return pattern;
}

const Pattern& short_month_pattern() {
    static const Pattern pattern(
        "\\A(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\\s+([0-9]{1,2}),\\s+([0-9]{4})\\z",
        Pattern::Case::ignored, Pattern::BrokenText::matched_around);
    return pattern;
}

const Pattern& numeric_date_pattern() {
    static const Pattern pattern("\\A([0-9]{1,2})/([0-9]{1,2})/([0-9]{4})\\z",
                                 Pattern::Case::sensitive, Pattern::BrokenText::matched_around);
    return pattern;
}

// Case matters here because read_relative lower-cases the text before matching.
const Pattern& relative_pattern() {
    static const Pattern pattern(
        "\\A([0-9]+|a|an)\\s+(minute|hour|day|week|month|year)s?\\s+ago\\z",
        Pattern::Case::sensitive, Pattern::BrokenText::matched_around);
    return pattern;
}

// Three letters tell the months apart, so full and short names share one table. 0 means no month,
// which valid_date then refuses.
int month_from_name(std::string_view name) {
    static constexpr std::string_view NAMES[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string prefix = ascii_lower(name.substr(0, 3));
    for (int i = 0; i < 12; ++i) {
        if (NAMES[i] == prefix) return i + 1;
    }
    return 0;
}

// The interval runs from the day's midnight to the next midnight. A day that does not exist, such
// as 30 February, gives none.
std::optional<DateInterval> whole_day(long long year, long long month, long long day) {
    if (!valid_date(year, month, day)) return std::nullopt;
    const LocalTime start = local_from_micros(days_from_civil(year, month, day) * MICROS_PER_DAY);
    return DateInterval{start, days_later(start, 1)};
}

std::optional<DateInterval> read_english_date(std::string_view clean) {
    // A time after " at " is dropped, so "March 5, 2024 at 3:00 PM" covers the whole of 5 March.
    const size_t at = clean.find(" at ");
    const std::string_view date = at == std::string_view::npos ? clean : clean.substr(0, at);
    for (const Pattern* pattern : {&full_month_pattern(), &short_month_pattern()}) {
        if (const size_t* ovector = pattern->match(date)) {
            return whole_day(digits_value(group_text(date, ovector, 3)),
                             month_from_name(group_text(date, ovector, 1)),
                             digits_value(group_text(date, ovector, 2)));
        }
    }
    // Slashed dates are read month first: "3/5/2024" is 5 March.
    if (const size_t* ovector = numeric_date_pattern().match(date)) {
        return whole_day(digits_value(group_text(date, ovector, 3)),
                         digits_value(group_text(date, ovector, 1)),
                         digits_value(group_text(date, ovector, 2)));
    }
    return std::nullopt;
}

// Testing the earlier end is enough, because the callers pass ends in order.
std::optional<DateInterval> interval_from(LocalTime earliest, LocalTime latest) {
    if (earliest < year_one()) return std::nullopt;
    return DateInterval{earliest, latest};
}

// An age is rounded down to whole units, so "3 days ago" means at least 3 and less than 4 days:
// the interval runs from anchor - 4 days to anchor - 3 days. The larger amount therefore gives the
// earlier end.
std::optional<DateInterval> read_age(std::string_view amount_text, std::string_view unit,
                                     LocalTime anchor) {
    // Leading zeros add nothing; past them, nineteen digits already exceed any age that
    // ends after year 1.
    const size_t first = amount_text.find_first_not_of('0');
    if (first == std::string_view::npos) {
        // An amount of nothing but zeros keeps one digit, since std::stoll throws on an empty
        // string.
        amount_text = "0";
    } else {
        amount_text.remove_prefix(first);
    }
    // Eighteen digits fit in a long long, and so does that amount plus one; longer amounts would
    // make std::stoll throw.
    if (amount_text.size() > 18) return std::nullopt;
    const long long amount =
        amount_text == "a" || amount_text == "an" ? 1 : std::stoll(std::string(amount_text));
    // Months and years differ in length, so they go through the calendar. "2 months ago" seen on
    // 31 March 2024 runs from 31 December 2023 to 31 January 2024.
    if (unit == "month" || unit == "year") {
        const long long step = unit == "month" ? 1 : 12;
        const long long months_available = 10'000LL * 12;
        // Bounds the amount before it is multiplied, so the product cannot overflow. The exact
        // limit at year 1 is left to interval_from.
        if (amount + 1 > months_available / step) return std::nullopt;
        return interval_from(months_before(anchor, (amount + 1) * step),
                             months_before(anchor, amount * step));
    }
    // The pattern admits six units; with months and years handled above, the last case is the
    // week.
    const long long step = unit == "minute" ? 60 * MICROS_PER_SECOND
                           : unit == "hour" ? 3600 * MICROS_PER_SECOND
                           : unit == "day"  ? MICROS_PER_DAY
                                            : 7 * MICROS_PER_DAY;
    const long long reach = micros_of(anchor) - micros_of(year_one());
    // The same guard for fixed-length units: the division limits amount before (amount + 1) * step
    // is computed.
    if (amount + 1 > reach / step + 1) return std::nullopt;
    return interval_from(local_from_micros(micros_of(anchor) - (amount + 1) * step),
                         local_from_micros(micros_of(anchor) - amount * step));
}

// "today" and "yesterday" are calendar days, while counted ages are measured back from the
// anchor's time of day. At 15:00, "yesterday" ends at last midnight but "1 day ago" ends at 15:00
// yesterday.
std::optional<DateInterval> read_relative(std::string_view clean, LocalTime anchor) {
    const std::string lower = ascii_lower(clean);
    const LocalTime today = midnight_of(anchor);
    if (lower == "today") return DateInterval{today, days_later(today, 1)};
    if (lower == "yesterday") return DateInterval{days_later(today, -1), today};
    if (lower == "just now" || lower == "a moment ago") {
        return interval_from(anchor - std::chrono::minutes(1), anchor);
    }
    if (const size_t* ovector = relative_pattern().match(lower)) {
        return read_age(group_text(lower, ovector, 1), group_text(lower, ovector, 2), anchor);
    }
    return std::nullopt;
}

// Isolates go, no-break spaces become spaces; the result is deliberately not trimmed again.
std::string clean_date_text(std::string_view text) {
    // Only characters outside ASCII are replaced or dropped, and most texts have none.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 0;
        const char32_t c = code_point_at(text, pos, length);
        if (c == 0xA0) {
            out += ' ';
        } else if (c != 0x2066 && c != 0x2069) {
            // The original bytes are copied rather than encoded anew, so other characters stay as
            // they were.
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

std::optional<DateInterval> interval_of_text(std::string_view value, LocalTime anchor) {
    const std::string clean = clean_date_text(trim_white_space(value));
    if (clean.empty()) return std::nullopt;
    if (const auto instant = read_iso_datetime(clean)) {
        // Ten characters are taken as a date without a time, as in "2024-03-05", and cover the
        // whole day. For other lengths both ends of the interval are the same instant.
        if (utf8_length(clean) == 10) {
            const LocalTime day = midnight_of(*instant);
            return DateInterval{day, days_later(day, 1)};
        }
        return DateInterval{*instant, *instant};
    }
    if (auto interval = read_english_date(clean)) return interval;
    return read_relative(clean, anchor);
}

}  // namespace

// Keeps the time of day and shortens the day to the length of the target month. For 31 March 2024
// less one month, total is 2024 * 12 + 2 - 1 = 24289, which gives year 2024, month 2 and day
// min(31, 29) = 29.
LocalTime months_before(LocalTime value, long long months) {
    const long long micros = micros_of(value);
    const long long day_number = floor_div(micros, MICROS_PER_DAY);
    const long long time_of_day = micros - day_number * MICROS_PER_DAY;
    const Civil date = civil_from_days(day_number);
    const long long total = date.year * 12 + (date.month - 1) - months;
    // Rounding down keeps the month within 1 to 12 even when total is negative.
    const long long year = floor_div(total, 12);
    const int month = static_cast<int>(total - year * 12) + 1;
    const int day = std::min(date.day, month_length(year, month));
    return local_from_micros(days_from_civil(year, month, day) * MICROS_PER_DAY + time_of_day);
}

std::optional<DateInterval> date_interval(const Json& item, LocalTime anchor) {
    return date_interval(member_or_null(item, item_key::MODIFIED_ISO),
                         member_or_null(item, item_key::MODIFIED), anchor);
}

// The ISO member goes first; the displayed text is used when the first is empty or cannot be read.
std::optional<DateInterval> date_interval(const Json& modified_iso, const Json& modified,
                                          LocalTime anchor) {
    std::string scratch;
    const std::string_view iso = json_text(modified_iso, scratch);
    if (!iso.empty()) {
        if (auto interval = interval_of_text(iso, anchor)) return interval;
    }
    // scratch may be used again here because iso, which may point into it, is no longer needed.
    return interval_of_text(json_text(modified, scratch), anchor);
}

std::optional<DateInterval> date_text_interval(std::string_view text, LocalTime anchor) {
    return interval_of_text(text, anchor);
}

// Returns a text that can identify a version of the item, or an empty string. A relative age will
// not do, since its wording changes with time while the file stays the same. The trimmed original
// is returned, not the cleaned copy used for testing.
std::string modified_stamp(const Json& item) {
    const Json& iso = member_or_null(item, item_key::MODIFIED_ISO);
    if (iso.is_string()) {
        const std::string_view text = trim_white_space(iso.get_ref<const std::string&>());
        // A tooltip may say "3 days ago" too; any other text, even one no rule reads, names
        // one version.
        const std::string clean = clean_date_text(text);
        // The anchor is arbitrary, because what counts is whether the text reads as an age; the
        // interval itself is dropped.
        if (!clean.empty() && !read_relative(clean, LocalTime{})) return std::string(text);
    }
    const Json& shown = member_or_null(item, item_key::MODIFIED);
    if (!shown.is_string()) return {};
    const std::string_view text = trim_white_space(shown.get_ref<const std::string&>());
    const std::string clean = clean_date_text(text);
    // The displayed text must be an absolute date, a stricter test than for the ISO member, where
    // unread text is accepted.
    if (clean.empty() || !(read_iso_datetime(clean) || read_english_date(clean))) return {};
    return std::string(text);
}

// "Z" is rewritten as the offset "+00:00", so read_iso_text needs to know one way of writing UTC.
std::optional<LocalTime> read_iso_datetime(std::string_view text) {
    if (text.find('Z') == std::string_view::npos) return read_iso_text(text);
    std::string zulu(text);
    // The search goes on behind the six characters just inserted.
    for (size_t z = zulu.find('Z'); z != std::string::npos; z = zulu.find('Z', z + 6)) {
        zulu.replace(z, 1, "+00:00");
    }
    return read_iso_text(zulu);
}

std::string iso_datetime_text(LocalTime value) {
    const long long micros = micros_of(value);
    const long long day_number = floor_div(micros, MICROS_PER_DAY);
    // day_number was rounded down, so rest is never negative and the clock fields come out right
    // before 1970 too.
    const long long rest = micros - day_number * MICROS_PER_DAY;
    const Civil date = civil_from_days(day_number);
    const long long seconds = rest / MICROS_PER_SECOND;
    char text[64];
    int length =
        std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02lld:%02lld:%02lld", date.year,
                      date.month, date.day, seconds / 3600, seconds / 60 % 60, seconds % 60);
    // Microseconds are written, with six digits, when they are not zero: half a second past ten
    // ends in "T10:00:00.500000", ten sharp in "T10:00:00".
    if (rest % MICROS_PER_SECOND != 0) {
        length +=
            std::snprintf(text + length, sizeof text - length, ".%06lld", rest % MICROS_PER_SECOND);
    }
    return std::string(text, static_cast<size_t>(length));
}

// Counts the fields as they stand, without a zone and without checking their ranges; callers pass
// fields that are already valid.
LocalTime local_from_fields(int year, int month, int day, int hour, int minute, int second,
                            int microsecond) {
    const long long seconds = (hour * 60LL + minute) * 60 + second;
    return local_from_micros(days_from_civil(year, month, day) * MICROS_PER_DAY +
                             seconds * MICROS_PER_SECOND + microsecond);
}

LocalTime to_local_time(SystemTime when) {
    // Rounding down rather than toward zero keeps the fraction from going negative before 1970.
    // Anything finer than a microsecond is cut off.
    const auto whole = std::chrono::floor<std::chrono::seconds>(when);
    const std::tm tm = local_tm(whole);
    const auto fraction = std::chrono::duration_cast<microseconds>(when - whole).count();
    return local_from_fields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                             tm.tm_sec, static_cast<int>(fraction));
}

LocalTime local_now() {
    return to_local_time(std::chrono::system_clock::now());
}

LocalTime midnight_of(LocalTime value) {
    return local_from_micros(floor_div(micros_of(value), MICROS_PER_DAY) * MICROS_PER_DAY);
}

// Clamps to years 1 to 9999, the range whose years fit the four digits that iso_datetime_text
// writes and read_iso_date expects.
LocalTime within_written_years(LocalTime value) {
    return std::clamp(value, year_one(), year_9999_end());
}

}  // namespace kestrabel
