#include "selection/selection.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/utf8.h"

namespace kestrabel {
namespace {

using std::chrono::microseconds;
constexpr long long MICROS_PER_SECOND = 1'000'000;
constexpr long long MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

// ---- Text helpers ----------------------------------------------------------------------

// The code point starting at text[pos] and its length in bytes; a broken sequence counts
// as one byte that is not white space.
char ascii_lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void append_lower(std::string& out, std::string_view text) {
    for (char c : text)
        out += ascii_lower_char(c);
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(),
                      [](char a, char b) { return ascii_lower_char(a) == b; });
}

// A member as text: absent or null is empty, a string itself, anything else its JSON text.
// The view points into the item, or into scratch for a value that is not a string.
std::string_view member_text(const Json& item, const char* key, std::string& scratch) {
    if (!item.is_object()) return {};
    auto found = item.find(key);
    if (found == item.end() || found->is_null()) return {};
    if (found->is_string()) return found->get_ref<const std::string&>();
    scratch = found->dump();
    return scratch;
}

// ---- Compiled patterns -----------------------------------------------------------------

class Pattern {
public:
    Pattern(const char* source, uint32_t options) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                              options | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                              &offset, nullptr);
        if (code_ == nullptr) throw std::logic_error("A built-in pattern does not compile.");
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT matching is only slower
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Offsets of the match and its groups (unset groups as PCRE2_UNSET), or nullptr.
    const PCRE2_SIZE* match(std::string_view subject, size_t start = 0) const {
        pcre2_match_data* data = thread_match_data();
        int found = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                                start, 0, data, nullptr);
        return found > 0 ? pcre2_get_ovector_pointer(data) : nullptr;
    }

private:
    // One block per thread, large enough for every pattern here, so matching never allocates.
    static pcre2_match_data* thread_match_data() {
        struct Holder {
            pcre2_match_data* data = pcre2_match_data_create(32, nullptr);
            ~Holder() { pcre2_match_data_free(data); }
        };
        thread_local Holder holder;
        return holder.data;
    }

    pcre2_code* code_ = nullptr;
};

std::string group_text(std::string_view subject, const PCRE2_SIZE* ovector, int group) {
    if (ovector[2 * group] == PCRE2_UNSET) return {};
    return std::string(
        subject.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
}

// ---- Categories ------------------------------------------------------------------------

struct WordGroup {
    std::string_view key;
    const char* words;
};

// Tried in this order; the order decides between groups that both match.
constexpr WordGroup WORD_GROUPS[] = {
    {"psd", "psd|psdc|psb|photoshop"},
    {"ai", "ai|aic|illustrator"},
    {"jpg", "jpg|jpeg"},
    {"png", "png"},
    {"pdf", "pdf"},
    {"svg", "svg"},
    {"tiff", "tif|tiff"},
    {"gif", "gif"},
    {"webp", "webp"},
    {"video", "mp4|mov|m4v|avi|webm|mpeg|mpg"},
    {"audio", "mp3|wav|m4a|aac|flac|ogg|aiff"},
    {"office", "doc|docx|ppt|pptx|xls|xlsx|txt|csv"},
    {"archive", "zip|rar|7z|tar|gz"},
};
constexpr int WORD_GROUP_COUNT = static_cast<int>(std::size(WORD_GROUPS));

// One pattern for all groups, a capture per group, so a text is scanned once; whole words
// are bounded by anything but Unicode letters, digits and "_".
std::string word_pattern_source() {
    std::string source = "(?<![\\p{L}\\p{N}_])(?:";
    for (int i = 0; i < WORD_GROUP_COUNT; ++i) {
        if (i > 0) source += '|';
        source += std::string("(") + WORD_GROUPS[i].words + ")";
    }
    return source + ")(?![\\p{L}\\p{N}_])";
}

const Pattern& word_pattern() {
    static const Pattern pattern(word_pattern_source().c_str(), 0);
    return pattern;
}

// Index of the earliest group with a whole-word match in text, or -1.
int first_word_group(std::string_view text) {
    const Pattern& pattern = word_pattern();
    int best = -1;
    size_t start = 0;
    while (start <= text.size()) {
        const PCRE2_SIZE* ovector = pattern.match(text, start);
        if (ovector == nullptr) break;
        for (int group = 1; group <= WORD_GROUP_COUNT; ++group) {
            if (ovector[2 * group] != PCRE2_UNSET) {
                if (best < 0 || group - 1 < best) best = group - 1;
                break;
            }
        }
        if (best == 0) break;
        start = std::max<size_t>(ovector[1], ovector[0] + 1);
    }
    return best;
}

// Not yet lower-cased; what follows the last dot holds no dot, so none needs removing.
std::string_view name_extension(std::string_view name) {
    const size_t slash = name.find_last_of("/\\");
    const std::string_view component =
        slash == std::string_view::npos ? name : name.substr(slash + 1);
    const size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return component.substr(dot + 1);
}

// ---- Calendar arithmetic (proleptic Gregorian, day 0 = 1970-01-01) ---------------------

long long days_from_civil(long long y, long long m, long long d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    long long year;
    int month;
    int day;
};

Civil civil_from_days(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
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

int month_length(long long year, int month) {
    static constexpr int LENGTHS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : LENGTHS[month - 1];
}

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

long long floor_div(long long a, long long b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

long long floor_mod(long long a, long long b) {
    return a - floor_div(a, b) * b;
}

LocalTime midnight_of(LocalTime value) {
    return local_from_micros(floor_div(micros_of(value), MICROS_PER_DAY) * MICROS_PER_DAY);
}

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
    if (week == 53 && !(first == 4 || (first == 3 && is_leap(year)))) return std::nullopt;
    const long long week1_monday = jan1 + 3 - (iso_weekday(jan1 + 3) - 1);
    return week1_monday + (week - 1) * 7 + (weekday - 1);
}

// YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D], YYYYWww[D]; the day number since 1970-01-01.
std::optional<long long> read_iso_date(std::string_view text, size_t& pos) {
    long long year = 0;
    if (!read_digits(text, pos, 4, year) || year < 1) return std::nullopt;
    const bool extended = read_char(text, pos, '-');
    long long a = 0;
    long long b = 0;
    if (read_char(text, pos, 'W')) {
        if (!read_digits(text, pos, 2, a)) return std::nullopt;
        b = 1;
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
    if (extended != read_char(text, pos, '-')) return std::nullopt;
    if (!read_digits(text, pos, 2, b) || !valid_date(year, a, b)) return std::nullopt;
    return days_from_civil(year, a, b);
}

// HH[:MM[:SS[.f...]]] or HH[MM[SS[.f...]]], all of text; microseconds since midnight.
std::optional<long long> read_clock(std::string_view text, bool allow_fraction) {
    size_t pos = 0;
    long long parts[3] = {0, 0, 0};
    if (!read_digits(text, pos, 2, parts[0])) return std::nullopt;
    const bool extended = pos < text.size() && text[pos] == ':';
    int count = 1;
    while (count < 3 && pos < text.size() && text[pos] != '.' && text[pos] != ',') {
        if (extended && !read_char(text, pos, ':')) return std::nullopt;
        if (!read_digits(text, pos, 2, parts[count])) return std::nullopt;
        ++count;
    }
    long long fraction = 0;
    if (pos < text.size()) {
        if (count < 3 || !allow_fraction || (text[pos] != '.' && text[pos] != ',')) {
            return std::nullopt;
        }
        ++pos;
        if (pos == text.size()) return std::nullopt;
        long long scale = 100'000;
        for (; pos < text.size(); ++pos) {
            if (!is_digit(text[pos])) return std::nullopt;
            fraction += (text[pos] - '0') * scale;  // digits past the sixth are dropped
            scale /= 10;
        }
    }
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
    return ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * MICROS_PER_SECOND + fraction;
}

// Broken-down local time of whole seconds since 1970. Through time_t rather than the
// system clock, whose nanoseconds end in 1677 and 2262.
std::optional<std::tm> local_fields(long long seconds) {
    const auto when = static_cast<std::time_t>(seconds);
    if (static_cast<long long>(when) != seconds) return std::nullopt;
    std::tm fields{};
#ifdef _WIN32
    if (localtime_s(&fields, &when) != 0) return std::nullopt;
#else
    if (localtime_r(&when, &fields) == nullptr) return std::nullopt;
#endif
    return fields;
}

// The UTC instant given as local wall-clock fields of the computer's zone; none outside
// years 1 to 9999.
std::optional<LocalTime> utc_to_local(long long utc_micros) {
    const long long seconds = floor_div(utc_micros, MICROS_PER_SECOND);
    const auto fields = local_fields(seconds);
    if (!fields) return std::nullopt;
    const long long year = fields->tm_year + 1900LL;
    if (year < 1 || year > 9999) return std::nullopt;
    return local_from_fields(static_cast<int>(year), fields->tm_mon + 1, fields->tm_mday,
                             fields->tm_hour, fields->tm_min, fields->tm_sec,
                             static_cast<int>(utc_micros - seconds * MICROS_PER_SECOND));
}

std::optional<LocalTime> read_iso_text(std::string_view text) {
    size_t pos = 0;
    const auto day = read_iso_date(text, pos);
    if (!day) return std::nullopt;
    long long micros = *day * MICROS_PER_DAY;
    if (pos == text.size()) return local_from_micros(micros);
    size_t separator = 0;
    code_point_at(text, pos, separator);
    std::string_view rest = text.substr(pos + separator);
    const size_t sign = rest.find_first_of("+-");
    const auto clock = read_clock(rest.substr(0, sign), true);
    if (!clock) return std::nullopt;
    micros += *clock;
    if (sign == std::string_view::npos) return local_from_micros(micros);
    const std::string_view zone = rest.substr(sign + 1);
    if (zone.size() < 2 || zone.size() == 3) return std::nullopt;
    const auto offset = read_clock(zone, true);
    if (!offset) return std::nullopt;
    const long long utc = micros - (rest[sign] == '-' ? -*offset : *offset);
    return utc_to_local(utc);
}

// ---- English dates and relative ages ---------------------------------------------------

const Pattern& full_month_pattern() {
    static const Pattern pattern(
        "\\A(january|february|march|april|may|june|july|august|september|october|november|"
        "december)\\s+([0-9]{1,2}),\\s+([0-9]{4})\\z",
        PCRE2_CASELESS);
    return pattern;
}

const Pattern& short_month_pattern() {
    static const Pattern pattern(
        "\\A(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\\s+([0-9]{1,2}),\\s+([0-9]{4})\\z",
        PCRE2_CASELESS);
    return pattern;
}

const Pattern& numeric_date_pattern() {
    static const Pattern pattern("\\A([0-9]{1,2})/([0-9]{1,2})/([0-9]{4})\\z", 0);
    return pattern;
}

const Pattern& relative_pattern() {
    static const Pattern pattern(
        "\\A([0-9]+|a|an)\\s+(minute|hour|day|week|month|year)s?\\s+ago\\z", 0);
    return pattern;
}

int month_from_name(std::string_view name) {
    static constexpr std::string_view NAMES[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string prefix = ascii_lower(name.substr(0, 3));
    for (int i = 0; i < 12; ++i) {
        if (NAMES[i] == prefix) return i + 1;
    }
    return 0;
}

std::optional<DateInterval> whole_day(long long year, long long month, long long day) {
    if (!valid_date(year, month, day)) return std::nullopt;
    const LocalTime start = local_from_micros(days_from_civil(year, month, day) * MICROS_PER_DAY);
    return DateInterval{start, days_later(start, 1)};
}

std::optional<DateInterval> read_english_date(std::string_view clean) {
    const size_t at = clean.find(" at ");
    const std::string_view date = at == std::string_view::npos ? clean : clean.substr(0, at);
    for (const Pattern* pattern : {&full_month_pattern(), &short_month_pattern()}) {
        if (const PCRE2_SIZE* ovector = pattern->match(date)) {
            return whole_day(std::stoll(group_text(date, ovector, 3)),
                             month_from_name(group_text(date, ovector, 1)),
                             std::stoll(group_text(date, ovector, 2)));
        }
    }
    if (const PCRE2_SIZE* ovector = numeric_date_pattern().match(date)) {
        return whole_day(std::stoll(group_text(date, ovector, 3)),
                         std::stoll(group_text(date, ovector, 1)),
                         std::stoll(group_text(date, ovector, 2)));
    }
    return std::nullopt;
}

std::optional<DateInterval> interval_from(LocalTime earliest, LocalTime latest) {
    if (earliest < year_one()) return std::nullopt;
    return DateInterval{earliest, latest};
}

std::optional<DateInterval> read_age(std::string_view amount_text, std::string_view unit,
                                     LocalTime anchor) {
    // Leading zeros add nothing; past them, nineteen digits already exceed any age that
    // ends after year 1.
    const size_t first = amount_text.find_first_not_of('0');
    if (first == std::string_view::npos) {
        amount_text = "0";
    } else {
        amount_text.remove_prefix(first);
    }
    if (amount_text.size() > 18) return std::nullopt;
    const long long amount =
        amount_text == "a" || amount_text == "an" ? 1 : std::stoll(std::string(amount_text));
    if (unit == "month" || unit == "year") {
        const long long step = unit == "month" ? 1 : 12;
        const long long months_available = 10'000LL * 12;
        if (amount + 1 > months_available / step) return std::nullopt;
        return interval_from(months_before(anchor, (amount + 1) * step),
                             months_before(anchor, amount * step));
    }
    const long long step = unit == "minute" ? 60 * MICROS_PER_SECOND
                           : unit == "hour" ? 3600 * MICROS_PER_SECOND
                           : unit == "day"  ? MICROS_PER_DAY
                                            : 7 * MICROS_PER_DAY;
    const long long reach = micros_of(anchor) - micros_of(year_one());
    if (amount + 1 > reach / step + 1) return std::nullopt;
    return interval_from(local_from_micros(micros_of(anchor) - (amount + 1) * step),
                         local_from_micros(micros_of(anchor) - amount * step));
}

std::optional<DateInterval> read_relative(std::string_view clean, LocalTime anchor) {
    const std::string lower = ascii_lower(clean);
    const LocalTime today = midnight_of(anchor);
    if (lower == "today") return DateInterval{today, days_later(today, 1)};
    if (lower == "yesterday") return DateInterval{days_later(today, -1), today};
    if (lower == "just now" || lower == "a moment ago") {
        return interval_from(anchor - std::chrono::minutes(1), anchor);
    }
    if (const PCRE2_SIZE* ovector = relative_pattern().match(lower)) {
        return read_age(group_text(lower, ovector, 1), group_text(lower, ovector, 2), anchor);
    }
    return std::nullopt;
}

// Isolates go, no-break spaces become spaces; the result is deliberately not trimmed again.
std::string clean_date_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 0;
        const char32_t c = code_point_at(text, pos, length);
        if (c == 0xA0) {
            out += ' ';
        } else if (c != 0x2066 && c != 0x2069) {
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
        if (utf8_length(clean) == 10) {
            const LocalTime day = midnight_of(*instant);
            return DateInterval{day, days_later(day, 1)};
        }
        return DateInterval{*instant, *instant};
    }
    if (auto interval = read_english_date(clean)) return interval;
    return read_relative(clean, anchor);
}

// ---- Options ---------------------------------------------------------------------------

void append_folder_key(const Json& item, std::string& out) {
    const Json& folders = member_or_null(item, "folders");
    if (!folders.is_array()) return;
    bool first = true;
    for (const auto& name : folders) {
        if (!first) out += '/';
        first = false;
        out += name.is_string() ? name.get_ref<const std::string&>() : name.dump();
    }
}

const Json& items_of(const Json& data, const char* key) {
    static const Json EMPTY = Json::array();
    const Json& list = member_or_null(data, key);
    return list.is_array() ? list : EMPTY;
}

// A list option: absent or null is empty; anything but a list is refused.
const Json& option_list(const Json& options, const char* key) {
    static const Json EMPTY = Json::array();
    const Json& list = member_or_null(options, key);
    if (list.is_null()) return EMPTY;
    if (!list.is_array()) {
        throw ValidationError(std::string("The selection option \"") + key + "\" must be a list.");
    }
    return list;
}

Json sorted_distinct(const Json& list) {
    std::vector<Json> values(list.begin(), list.end());
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return Json(values);
}

// Looked up with views, so that no lookup copies a text.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

TextSet text_set(const Json& list) {
    TextSet out;
    for (const auto& value : list) {
        if (value.is_string()) out.insert(value.get<std::string>());
    }
    return out;
}

constexpr const char* MONTHS_MESSAGE = "Choose Everything, 3 months, 6 months, 1 year, or 2 years.";
constexpr const char* FORMAT_MESSAGE =
    "Select at least one Express export format, or uncheck Adobe Express projects.";

int months_option(const Json& options) {
    const Json& value = member_or_null(options, "months");
    long long months = 0;
    if (value.is_number_integer()) {
        months = value.get<long long>();
    } else if (value.is_number_float()) {
        // Compared as a double: converting a huge one to an integer is undefined.
        const double number = value.get<double>();
        if (number != 0 && number != 3 && number != 6 && number != 12 && number != 24) {
            throw ValidationError(MONTHS_MESSAGE);
        }
        months = static_cast<long long>(number);
    } else if (!value.is_null()) {
        throw ValidationError(MONTHS_MESSAGE);
    }
    if (months != 0 && months != 3 && months != 6 && months != 12 && months != 24) {
        throw ValidationError(MONTHS_MESSAGE);
    }
    return static_cast<int>(months);
}

bool flag_option(const Json& options, const char* key) {
    const Json& value = member_or_null(options, key);
    return value.is_boolean() ? value.get<bool>() : true;
}

LocalTime anchor_of(const Json& data, LocalTime today) {
    const Json& created = member_or_null(data, "created");
    if (created.is_string()) {
        if (auto anchor = read_iso_datetime(created.get<std::string>())) return *anchor;
    }
    return today;
}

struct Filter {
    std::vector<std::string> types;
    TextSet folders;
    TextSet excluded;
    std::optional<LocalTime> cutoff;
    LocalTime anchor;
    bool include_uncertain = true;
};

struct Outcome {
    std::vector<const Json*> files;
    std::vector<const Json*> unsupported;
    int express = 0;
    int uncertain = 0;
};

// Whether the item stays; counts an uncertain date on the way.
bool keeps(const Json& item, const Filter& filter, Outcome& outcome) {
    const std::string_view type = file_type(item);
    if (std::find(filter.types.begin(), filter.types.end(), type) == filter.types.end()) {
        return false;
    }
    thread_local std::string key;
    key.clear();
    append_folder_key(item, key);
    if (!filter.folders.contains(key)) return false;
    std::string scratch;
    if (filter.excluded.contains(member_text(item, "id", scratch))) return false;
    if (!filter.cutoff) return true;
    const auto interval = date_interval(item, filter.anchor);
    if (interval && interval->latest < *filter.cutoff) return false;
    if (!interval || interval->earliest < *filter.cutoff) {
        ++outcome.uncertain;
        return filter.include_uncertain;
    }
    return true;
}

Json plan_options(const Json& options, const std::optional<LocalTime>& cutoff) {
    Json out = options.is_object() ? options : Json::object();
    out["cutoff"] = cutoff ? Json(iso_datetime_text(*cutoff)) : Json(nullptr);
    for (const char* key : {"types", "folders", "excluded_ids", "express_formats"}) {
        out[key] = sorted_distinct(option_list(options, key));
    }
    return out;
}

// Copies of the kept items, allocated once at their final size.
Json copies_of(const std::vector<const Json*>& items) {
    Json list = Json::array();
    auto& array = list.get_ref<Json::array_t&>();
    array.reserve(items.size());
    for (const Json* item : items)
        array.push_back(*item);
    return list;
}

Json selection_queue(const Json& data, const Outcome& outcome, const std::string& id,
                     const Json& options) {
    Json queue = Json::object();
    for (const auto& [key, value] : data.items()) {
        if (key == "files") {
            queue[key] = copies_of(outcome.files);
        } else if (key == "unsupported") {
            queue[key] = copies_of(outcome.unsupported);
        } else if (key == "snapshot") {
            queue[key] = value.get<std::string>() + "-selection-" + id;
        } else {
            queue[key] = value;
        }
    }
    if (!queue.contains("files")) queue["files"] = copies_of(outcome.files);
    if (!queue.contains("unsupported")) queue["unsupported"] = copies_of(outcome.unsupported);
    queue["selection"] = options;
    queue["express_formats"] = options.at("express_formats");
    return queue;
}

bool is_selection_id(const Json& id) {
    if (!id.is_string()) return false;
    const auto& text = id.get_ref<const std::string&>();
    return text.size() == 20 && std::all_of(text.begin(), text.end(), [](char c) {
               return is_digit(c) || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// ---- Public functions ------------------------------------------------------------------

std::string_view type_label(std::string_view key) {
    for (const auto& type : TYPES) {
        if (type.key == key) return type.label;
    }
    return key;
}

std::string_view file_type(const Json& item) {
    // Called for every item on every click: reuse this thread's buffers.
    thread_local std::string type_scratch;
    thread_local std::string name_scratch;
    thread_local std::string combined;
    const std::string_view kind = trim_white_space(member_text(item, "type", type_scratch));
    const std::string_view extension = name_extension(member_text(item, "name", name_scratch));
    if (equals_ignoring_case(kind, "adobe express")) return "express";
    combined.clear();
    append_lower(combined, kind.empty() ? extension : kind);
    combined += ' ';
    append_lower(combined, extension);
    const int group = first_word_group(combined);
    return group < 0 ? std::string_view("other") : WORD_GROUPS[group].key;
}

std::string folder_key(const Json& item) {
    std::string key;
    append_folder_key(item, key);
    return key;
}

LocalTime months_before(LocalTime value, long long months) {
    const long long micros = micros_of(value);
    const long long day_number = floor_div(micros, MICROS_PER_DAY);
    const long long time_of_day = micros - day_number * MICROS_PER_DAY;
    const Civil date = civil_from_days(day_number);
    const long long total = date.year * 12 + (date.month - 1) - months;
    const long long year = floor_div(total, 12);
    const int month = static_cast<int>(total - year * 12) + 1;
    const int day = std::min(date.day, month_length(year, month));
    return local_from_micros(days_from_civil(year, month, day) * MICROS_PER_DAY + time_of_day);
}

std::optional<DateInterval> date_interval(const Json& item, LocalTime anchor) {
    std::string scratch;
    const std::string_view iso = member_text(item, "modified_iso", scratch);
    if (!iso.empty()) {
        if (auto interval = interval_of_text(iso, anchor)) return interval;
    }
    return interval_of_text(member_text(item, "modified", scratch), anchor);
}

std::optional<LocalTime> read_iso_datetime(std::string_view text) {
    if (text.find('Z') == std::string_view::npos) return read_iso_text(text);
    std::string zulu(text);
    for (size_t z = zulu.find('Z'); z != std::string::npos; z = zulu.find('Z', z + 6)) {
        zulu.replace(z, 1, "+00:00");
    }
    return read_iso_text(zulu);
}

std::string iso_datetime_text(LocalTime value) {
    const long long micros = micros_of(value);
    const long long day_number = floor_div(micros, MICROS_PER_DAY);
    const long long rest = micros - day_number * MICROS_PER_DAY;
    const Civil date = civil_from_days(day_number);
    const long long seconds = rest / MICROS_PER_SECOND;
    char text[64];
    int length =
        std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02lld:%02lld:%02lld", date.year,
                      date.month, date.day, seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (rest % MICROS_PER_SECOND != 0) {
        length +=
            std::snprintf(text + length, sizeof text - length, ".%06lld", rest % MICROS_PER_SECOND);
    }
    return std::string(text, static_cast<size_t>(length));
}

LocalTime local_from_fields(int year, int month, int day, int hour, int minute, int second,
                            int microsecond) {
    const long long seconds = (hour * 60LL + minute) * 60 + second;
    return local_from_micros(days_from_civil(year, month, day) * MICROS_PER_DAY +
                             seconds * MICROS_PER_SECOND + microsecond);
}

LocalTime to_local_time(SystemTime when) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(when);
    const std::tm tm = local_tm(whole);
    const auto fraction = std::chrono::duration_cast<microseconds>(when - whole).count();
    return local_from_fields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                             tm.tm_sec, static_cast<int>(fraction));
}

LocalTime local_now() {
    return to_local_time(std::chrono::system_clock::now());
}

Json defaults(const Json& data) {
    std::vector<std::string> keys;
    for (const char* list : {"files", "unsupported"}) {
        for (const auto& item : items_of(data, list))
            keys.push_back(folder_key(item));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Json types = Json::array();
    for (const auto& type : TYPES)
        types.push_back(type.key);
    return Json{{"months", 0},
                {"types", types},
                {"folders", keys},
                {"excluded_ids", Json::array()},
                {"include_uncertain", true},
                {"express_formats", {"psd", "png", "mp4", "pptx"}}};
}

Json review_options(const Json& data, const Json& criteria, const Json& previous) {
    if (!criteria.is_object() || criteria.empty()) {
        throw ValidationError("Choose dates and file types before scanning.");
    }
    Json options = defaults(data);
    if (previous.is_object()) {
        for (const auto& [key, value] : previous.items())
            options[key] = value;
    }
    for (const char* key : {"months", "types", "include_uncertain", "express_formats"}) {
        if (criteria.contains(key)) options[key] = criteria.at(key);
    }
    return options;
}

Json create_selection(const Json& data, const Json& options, std::optional<LocalTime> now) {
    // The months value is checked before anything else.
    const int months = months_option(options);
    const Json& snapshot = member_or_null(data, "snapshot");
    if (!snapshot.is_string()) throw ValidationError("The inventory has no snapshot identifier.");
    const LocalTime today = midnight_of(now ? *now : local_now());

    Filter filter;
    for (const auto& value : option_list(options, "types")) {
        if (value.is_string()) filter.types.push_back(value.get<std::string>());
    }
    filter.folders = text_set(option_list(options, "folders"));
    filter.excluded = text_set(option_list(options, "excluded_ids"));
    // Held within the years a date is written in. Before year 1 no interval starts, so year 1
    // keeps what an earlier cutoff would; a clock past 9999 is no real one.
    if (months != 0) {
        filter.cutoff = std::clamp(months_before(today, months), year_one(), year_9999_end());
    }
    filter.anchor = anchor_of(data, today);
    filter.include_uncertain = flag_option(options, "include_uncertain");

    Outcome outcome;
    for (const auto& item : items_of(data, "files")) {
        if (keeps(item, filter, outcome)) outcome.files.push_back(&item);
    }
    for (const auto& item : items_of(data, "unsupported")) {
        if (!keeps(item, filter, outcome)) continue;
        if (file_type(item) == "express") ++outcome.express;
        outcome.unsupported.push_back(&item);
    }

    Json plan_opts = plan_options(options, filter.cutoff);
    if (outcome.express > 0 && plan_opts["express_formats"].empty()) {
        throw ValidationError(FORMAT_MESSAGE);
    }
    const Json identity_source = Json::array({snapshot, plan_opts});
    const std::string id = sha256_hex(dump_canonical(identity_source)).substr(0, 20);
    const int regular = static_cast<int>(outcome.files.size());
    const int unsupported = static_cast<int>(outcome.unsupported.size()) - outcome.express;
    const int express = outcome.express;
    const int uncertain = outcome.uncertain;
    // Members one by one: an initializer list would copy the whole queue.
    Json plan = Json::object();
    plan["id"] = id;
    plan["queue"] = selection_queue(data, outcome, id, plan_opts);
    plan["options"] = std::move(plan_opts);
    plan["summary"] = {{"regular", regular},
                       {"express", express},
                       {"unsupported", unsupported},
                       {"uncertain", uncertain}};
    return plan;
}

std::filesystem::path save_selection(const std::filesystem::path& regular, const Json& plan) {
    const Json& id = member_or_null(plan, "id");
    // The plan may come back from a settings file; its id becomes a folder name.
    if (!is_selection_id(id)) throw ValidationError("The selection has no valid identity.");
    const Json& queue = member_or_null(plan, "queue");
    if (!queue.is_object()) throw ValidationError("The selection has no queue.");
    const auto folder = regular / ".adobe-backup" / "selections" / id.get<std::string>();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw FileSystemError("Could not create the folder " + path_text(folder) + ": " +
                              error.message() + ".");
    }
    const auto path = folder / "queue.json";
    atomic_replace(path, dump_state(queue));
    return path;
}

}  // namespace kestrabel
