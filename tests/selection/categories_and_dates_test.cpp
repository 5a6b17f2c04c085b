/*
 * Table-driven checks of the functions that sort an inventory's items into categories and turn
 * their date texts into time intervals. Most tests list inputs with expected results and walk them
 * in one loop, with a trace naming the failing row. The date tables go through check_dates, which
 * builds an item, asks date_interval for its interval against a given anchor and compares the
 * result as text. Rows with a UTC offset also depend on the process time zone, so those tests set
 * one first. The last tests cover month arithmetic's neighbours: version stamps, reading ISO times
 * back and trimming Unicode spaces.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "selection/selection.h"
#include "zone_guard.h"

namespace kestrabel {
namespace {

// Central European rules written out, so no time-zone database is needed.
constexpr const char* CENTRAL_EUROPE = "CET-1CEST,M3.5.0,M10.5.0/3";

// Left-out time fields are zero, so a bare date means midnight, the form in which the tables state
// day boundaries.
LocalTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return local_from_fields(y, mo, d, h, mi, s, us);
}

Json item(std::string type, std::string name) {
    return Json{{"id", "x"}, {"name", std::move(name)}, {"type", std::move(type)}};
}

// When type text and extension disagree, the order of the groups decides, not which text the word
// came from: "PNG" with logo.ai gives ai, yet "JPEG image" with a.png gives jpg. Reordering the
// groups would change such rows. Express stands outside this contest: the exact text beats even a
// .psd extension, while "Adobe Express template" leaves the decision to the extension.
TEST(FileType, WordGroupsTypeTextAndExtension) {
    struct Case {
        const char* type;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        // The type text and the extension both count; the earlier group wins.
        {"Photoshop", "cover.png", "psd"},
        {"PNG", "logo.ai", "ai"},
        {"JPEG image", "a.png", "jpg"},
        {"", "scan.psb", "psd"},
        {"Illustrator", "x", "ai"},
        {"Photoshop Cloud Document", "c.psdc", "psd"},
        // Only the exact text "adobe express" decides by itself.
        {"Adobe Express", "banner.psd", "express"},
        {"  ADOBE express\t", "banner.psd", "express"},
        {"\u00a0Adobe Express\u2003", "banner", "express"},
        {"Adobe Express template", "t", "other"},
        {"Adobe Express template", "t.png", "png"},
        // Extensions with an empty type text.
        {"", "backup.tar.gz", "archive"},
        {"", "clip.MOV", "video"},
        {"", ".psd", "other"},
        {"", "photo.", "other"},
        {"", "README", "other"},
        {"", "..psd", "psd"},
        {"", "archive.7z", "archive"},
        {"", "notes.TXT", "office"},
        {"", "folder.psd/readme", "other"},
        {"", "folder\\logo.svg", "svg"},
        // Whole words only: letters and digits in the Unicode sense and "_" bind.
        {"Email attachment", "x", "other"},
        {"Paint", "x", "other"},
        {"Vector (AI)", "x", "ai"},
        {"PDF_scan", "scan", "other"},
        {"PDF_scan", "scan.pdf", "pdf"},
        {"\u00e9ai", "x", "other"},
        {"ai\u00e9", "x", "other"},
        {"\u0663ai", "x", "other"},
        {"ai2", "x", "other"},
        {"image/png", "x", "png"},
        {"ai-file", "x", "ai"},
        {"\u00e9 ai", "x", "ai"},
        {"Video", "clip", "other"},
        {"Video", "clip.m4v", "video"},
        {"MP3 audio", "x", "audio"},
        {"", "sheet.xlsx", "office"},
        {"GIF", "x", "gif"},
        {"WebP image", "x", "webp"},
        {"TIFF", "x", "tiff"},
        // The same letters split otherwise between type text and extension.
        {"", "x.ai", "ai"},
        {"a", "x.i", "other"},
        {"", "x.AI", "ai"},
    };
    // One reader for all the cases, as an inventory's index reads its items.
    CategoryReader reader;
    // The rows run in order through the same reader, so an answer remembered from one row must not
    // leak into another. The last rows probe this: type "" with extension ai and type "a" with
    // extension i run together into the same letters, but only the first is ai.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " | " + c.name);
        EXPECT_EQ(file_type(item(c.type, c.name)), c.expected);
        EXPECT_EQ(reader(item(c.type, c.name)), c.expected);
    }
}

TEST(FileType, MissingOrOddMembersAreOther) {
    EXPECT_EQ(file_type(Json::object()), "other");
    EXPECT_EQ(file_type(Json{{"type", nullptr}, {"name", nullptr}}), "other");
    EXPECT_EQ(file_type(Json{{"name", "a.jpeg"}}), "jpg");
    // Bytes that are not UTF-8 must not stop the match elsewhere in the text.
    EXPECT_EQ(file_type(item("\xff\xfe png", "x")), "png");
}

// Each thread counts into its own slot of wrong, so the counters need no lock, and t is captured
// by value because the loop variable moves on. The counts are checked only after every join. The
// four threads ask for the same 2000 names, so equal lookups may overlap in time.
TEST(FileType, IsSafeFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                if (file_type(item("", "a" + std::to_string(i) + ".docx")) != "office") ++wrong[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int count : wrong)
        EXPECT_EQ(count, 0);
}

TEST(FolderKey, JoinsFolderNames) {
    EXPECT_EQ(folder_key(Json{{"folders", {"Clients", "2024", "Entwürfe"}}}),
              "Clients/2024/Entwürfe");
    // An empty folder list and a missing one share the empty key, so both kinds of item belong to
    // the same folder entry.
    EXPECT_EQ(folder_key(Json{{"folders", Json::array()}}), "");
    EXPECT_EQ(folder_key(Json{{"name", "x"}}), "");
}

TEST(TypeTables, KeysLabelsAndOrder) {
    // Stops the test here if the size is wrong, as the lines below index into the table by
    // position.
    ASSERT_EQ(TYPES.size(), 15u);
    EXPECT_EQ(TYPES.front().key, "psd");
    EXPECT_EQ(TYPES[13].label, "Adobe Express projects");
    EXPECT_EQ(TYPES.back().label, "Other / unsupported");
    EXPECT_EQ(EXPORTS[4].label, "PowerPoint");
    EXPECT_EQ(type_label("webp"), "WebP");
    EXPECT_EQ(type_label("unknown"), "unknown");
}

// Months are counted back first and the day is then cut to the length of the month reached: 31 May
// minus 3 months would be 31 February, so it becomes the 29th in 2024 and the 28th in 2023. 1900
// has no leap day but 2000 has one. Going back 13 months from January 2024 crosses two year ends
// and lands in December 2022.
TEST(MonthsBefore, ClampsTheDayAndKeepsTheTime) {
    struct Case {
        LocalTime value;
        long long months;
        LocalTime expected;
    };
    const Case cases[] = {
        {at(2024, 5, 31), 3, at(2024, 2, 29)},
        {at(2023, 5, 31), 3, at(2023, 2, 28)},
        {at(2024, 1, 15), 3, at(2023, 10, 15)},
        {at(2024, 3, 31, 10, 30), 1, at(2024, 2, 29, 10, 30)},
        {at(2024, 3, 31, 10, 30, 5, 123456), 0, at(2024, 3, 31, 10, 30, 5, 123456)},
        {at(2000, 3, 31), 1, at(2000, 2, 29)},
        {at(1900, 3, 31), 1, at(1900, 2, 28)},
        {at(2024, 2, 29, 23, 59, 59, 999999), 12, at(2023, 2, 28, 23, 59, 59, 999999)},
        {at(2024, 12, 31), 24, at(2022, 12, 31)},
        {at(2024, 1, 31), 13, at(2022, 12, 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(iso_datetime_text(c.value) + " - " + std::to_string(c.months));
        EXPECT_EQ(iso_datetime_text(months_before(c.value, c.months)),
                  iso_datetime_text(c.expected));
    }
}

// One string carries both ends or their absence, so a single comparison checks everything and a
// failure prints readable dates.
std::string describe(const std::optional<DateInterval>& interval) {
    if (!interval) return "none";
    return iso_datetime_text(interval->earliest) + " .. " + iso_datetime_text(interval->latest);
}

// Expected values pass through describe too, which keeps both sides of the comparison in the same
// format.
std::string range(LocalTime earliest, LocalTime latest) {
    return describe(DateInterval{earliest, latest});
}

Json dated(const std::string& modified, const std::string& iso = "") {
    return Json{{"id", "x"}, {"modified", modified}, {"modified_iso", iso}};
}

// A row that leaves out iso tests the visible text alone, since its modified_iso is then empty.
struct DateCase {
    std::string modified;
    std::string expected;
    std::string iso = "";
};

// The anchor is the moment that relative texts such as "Yesterday" are counted from; absolute
// dates ignore it.
void check_dates(const std::vector<DateCase>& cases, LocalTime anchor) {
    for (const auto& c : cases) {
        SCOPED_TRACE("modified '" + c.modified + "', modified_iso '" + c.iso + "'");
        EXPECT_EQ(describe(date_interval(dated(c.modified, c.iso), anchor)), c.expected);
    }
}

const LocalTime ANCHOR = at(2024, 6, 10, 14, 0);

// Three shapes of interval appear here. A day runs from its midnight to the next one, even when
// the English text adds a time of day; an ISO time is a single instant with equal ends; an age
// covers one whole unit, because "3 days ago" may be anything from three to nearly four days. With
// the anchor at 14:00 on 10 June, that gives 6 June 14:00 to 7 June 14:00.
TEST(DateInterval, ExampleTableAtUtcPlusOne) {
    ZoneGuard zone(CENTRAL_EUROPE);
    check_dates(
        {
            {"2024-03-05", range(at(2024, 3, 5), at(2024, 3, 6))},
            {"2024-03-05T12:34:56Z", range(at(2024, 3, 5, 13, 34, 56), at(2024, 3, 5, 13, 34, 56))},
            {"2024-03-05T23:30:00-05:00", range(at(2024, 3, 6, 5, 30), at(2024, 3, 6, 5, 30))},
            {"2024-03-05 12:34:56", range(at(2024, 3, 5, 12, 34, 56), at(2024, 3, 5, 12, 34, 56))},
            {"Mar 5, 2024 at 2:15 PM", range(at(2024, 3, 5), at(2024, 3, 6))},
            {"03/05/2024", range(at(2024, 3, 5), at(2024, 3, 6))},
            {"Today", range(at(2024, 6, 10), at(2024, 6, 11))},
            {"Yesterday", range(at(2024, 6, 9), at(2024, 6, 10))},
            {"Just now", range(at(2024, 6, 10, 13, 59), at(2024, 6, 10, 14, 0))},
            {"an hour ago", range(at(2024, 6, 10, 12, 0), at(2024, 6, 10, 13, 0))},
            {"3 days ago", range(at(2024, 6, 6, 14, 0), at(2024, 6, 7, 14, 0))},
            {"2 weeks ago", range(at(2024, 5, 20, 14, 0), at(2024, 5, 27, 14, 0))},
            {"3 months ago", range(at(2024, 2, 10, 14, 0), at(2024, 3, 10, 14, 0))},
            {"a year ago", range(at(2022, 6, 10, 14, 0), at(2023, 6, 10, 14, 0))},
            {"last week", "none"},
            {"", "none"},
        },
        ANCHOR);
}

TEST(DateInterval, OffsetsFollowTheComputersZoneRules) {
    ZoneGuard zone(CENTRAL_EUROPE);
    const LocalTime summer = at(2024, 7, 1, 14, 0);
    // 12:34:56.5 at +01:30 is 11:04:56.5 UTC, which is 12:04:56.5 local time, as summer time has
    // not begun on 5 March.
    const LocalTime half_past = at(2024, 3, 5, 12, 4, 56, 500000);
    check_dates(
        {
            // Summer time adds the second hour.
            {"2024-07-01T12:00:00Z", range(summer, summer)},
            {"2024-07-01T12:00:00+00", range(summer, summer)},
            {"2024-03-05T12:34:56.5+0130", range(half_past, half_past)},
            {"2024-03-05T12:34:56+01:00",
             range(at(2024, 3, 5, 12, 34, 56), at(2024, 3, 5, 12, 34, 56))},
            {"2024-12-31T23:30:00-01:00", range(at(2025, 1, 1, 1, 30), at(2025, 1, 1, 1, 30))},
        },
        ANCHOR);
    // Changes the zone within the same test, so rules remembered from the first zone would show up
    // as a wrong hour. In July this zone is seven hours behind UTC, and 12:00Z becomes 05:00.
    ZoneGuard pacific("PST8PDT,M3.2.0,M11.1.0");
    check_dates({{"2024-07-01T12:00:00Z", range(at(2024, 7, 1, 5, 0), at(2024, 7, 1, 5, 0))}},
                ANCHOR);
}

TEST(DateInterval, IsoForms) {
    ZoneGuard zone("UTC0");
    // This day is the Tuesday of ISO week 10, so "2024-W10-2" names it, while a week without a
    // weekday stands for its Monday, 4 March. Week 53 is accepted only in years that have one:
    // 2026 does, 2025 does not. Basic and extended spelling may not be mixed within the date, and
    // fraction digits after the sixth are cut off, not rounded.
    const LocalTime fifth = at(2024, 3, 5);
    check_dates(
        {
            // Ten characters make a whole day; every other form is an instant.
            {"2024-W10-2", range(fifth, at(2024, 3, 6))},
            {"20240305", range(fifth, fifth)},
            {"2024W102", range(fifth, fifth)},
            {"2024-W10", range(at(2024, 3, 4), at(2024, 3, 4))},
            {"2026-W53-1", range(at(2026, 12, 28), at(2026, 12, 29))},
            {"2025-W53-1", "none"},
            {"2024-03-05T12", range(at(2024, 3, 5, 12), at(2024, 3, 5, 12))},
            {"2024-03-05T1234", range(at(2024, 3, 5, 12, 34), at(2024, 3, 5, 12, 34))},
            {"2024-03-05T12:34:56.1234567",
             range(at(2024, 3, 5, 12, 34, 56, 123456), at(2024, 3, 5, 12, 34, 56, 123456))},
            {"2024-03-05T12:34:56,5",
             range(at(2024, 3, 5, 12, 34, 56, 500000), at(2024, 3, 5, 12, 34, 56, 500000))},
            {"20240305T123456Z", range(at(2024, 3, 5, 12, 34, 56), at(2024, 3, 5, 12, 34, 56))},
            {"2024-02-29", range(at(2024, 2, 29), at(2024, 3, 1))},
            {"2023-02-29", "none"},
            {"2024-03-05T24:00", "none"},
            {"2024-03-05T12:60", "none"},
            {"2024-03-05T", "none"},
            {"2024-03-5", "none"},
            {"2024-0305", "none"},
            {"2024-03-05T12:34.5", "none"},
            {"0000-01-01", "none"},
            // A basic week without its weekday may still be followed by a time; at ten
            // characters the text still counts as a whole day.
            {"2024W10T10", range(at(2024, 3, 4), at(2024, 3, 5))},
            {"2024W10T1030", range(at(2024, 3, 4, 10, 30), at(2024, 3, 4, 10, 30))},
            {"2024W10 10:00", range(at(2024, 3, 4, 10), at(2024, 3, 4, 10))},
            {"2024-W10T10", range(at(2024, 3, 4, 10), at(2024, 3, 4, 10))},
        },
        ANCHOR);
}

// Offsets are converted through whole seconds, so instants far from 1970 stay exact; a
// result outside years 1 to 9999 has no interval.
TEST(DateInterval, OffsetsFarFromTheEpoch) {
    // With local time equal to UTC, only the offset in the text can push a row out of range: 00:30
    // at +01:00 on the first day of year 1 is 23:30 UTC the day before.
    ZoneGuard zone("UTC0");
    check_dates(
        {
            {"2300-01-01T00:00:00Z", range(at(2300, 1, 1), at(2300, 1, 1))},
            {"1600-01-01T00:00:00+00:00", range(at(1600, 1, 1), at(1600, 1, 1))},
            {"9999-12-31T23:59:59.5Z",
             range(at(9999, 12, 31, 23, 59, 59, 500000), at(9999, 12, 31, 23, 59, 59, 500000))},
            {"0001-01-01T00:00:00Z", range(at(1, 1, 1), at(1, 1, 1))},
            {"0001-01-01T00:30:00+01:00", "none"},
            {"9999-12-31T23:30:00-01:00", "none"},
        },
        ANCHOR);
    // POSIX zone strings count westward, so "UTC-2" is two hours ahead of UTC. Here the text's own
    // UTC time is still within year 9999, but its local time falls in year 10000, so the range has
    // to be checked after conversion to local time as well.
    ZoneGuard east("UTC-2");
    check_dates({{"2300-06-01T23:00:00Z", range(at(2300, 6, 2, 1), at(2300, 6, 2, 1))},
                 {"9999-12-31T23:00:00Z", "none"}},
                ANCHOR);
}

// Numeric dates are month first, so 13/05/2024 is refused and not read as 13 May. Month names are
// either full or three letters long, which rules out "Sept". No zone is set because none of these
// texts carries an offset.
TEST(DateInterval, EnglishDates) {
    const LocalTime fifth = at(2024, 3, 5);
    const LocalTime sixth = at(2024, 3, 6);
    check_dates(
        {
            {"March 5, 2024", range(fifth, sixth)},
            {"mar 05, 2024", range(fifth, sixth)},
            {"MARCH  5,\t2024", range(fifth, sixth)},
            {"3/5/2024", range(fifth, sixth)},
            {"Feb 29, 2024", range(at(2024, 2, 29), at(2024, 3, 1))},
            {"\u00a0Mar\u00a05,\u00a02024\u00a0", range(fifth, sixth)},
            {"Feb 30, 2024", "none"},
            {"Feb 29, 2023", "none"},
            {"2/30/2024", "none"},
            {"13/05/2024", "none"},
            {"Sept 5, 2024", "none"},
            {"Mar 5, 2024, 2:15 PM", "none"},
            {"Mar 5 2024", "none"},
            {"Mar 5, 24", "none"},
            {"Mar 5, 2024 extra", "none"},
            {"Mar 123, 2024", "none"},
        },
        ANCHOR);
}

TEST(DateInterval, RelativeTexts) {
    // The last day of a month shows that both ends are counted from the anchor. For "3 months ago"
    // the later end is 29 February, cut from the 31st, and the earlier end, four months back, is
    // 31 January; one more month back from the cut date would give 29 January.
    const LocalTime anchor = at(2024, 5, 31, 10, 0);
    check_dates(
        {
            {"1 days ago", range(at(2024, 5, 29, 10), at(2024, 5, 30, 10))},
            {"an minute ago", range(at(2024, 5, 31, 9, 58), at(2024, 5, 31, 9, 59))},
            {"0 days ago", range(at(2024, 5, 30, 10), anchor)},
            {"5 MINUTES AGO", range(at(2024, 5, 31, 9, 54), at(2024, 5, 31, 9, 55))},
            {"3   days \t ago", range(at(2024, 5, 27, 10), at(2024, 5, 28, 10))},
            {"A moment ago", range(at(2024, 5, 31, 9, 59), anchor)},
            {"3 months ago", range(at(2024, 1, 31, 10), at(2024, 2, 29, 10))},
            {"2 years ago", range(at(2021, 5, 31, 10), at(2022, 5, 31, 10))},
            {"a few days ago", "none"},
            {"3 days", "none"},
            {"-3 days ago", "none"},
            {"in 3 days", "none"},
        },
        anchor);
}

// Both ends must lie in year 1 or later. From 2024, "2022 years ago" reaches years 2 and 1 and
// still fits, while one year more would put the earlier end in year 0. The anchor is 739046 days
// after the first day of year 1, so 739100 days is too many. The huge minute count fits in 64 bits
// by itself, but would not once scaled to microseconds.
TEST(DateInterval, AgesBeforeYearOneHaveNoInterval) {
    const LocalTime anchor = at(2024, 6, 10, 14, 0);
    check_dates(
        {
            {"2022 years ago", range(at(1, 6, 10, 14), at(2, 6, 10, 14))},
            {"2023 years ago", "none"},
            {"5000000 years ago", "none"},
            {"99999999999999999999999999 days ago", "none"},
            {"739100 days ago", "none"},
            {"1000000000000000 minutes ago", "none"},
            // Leading zeros do not make an amount too long.
            {"0000000000000000003 days ago", range(at(2024, 6, 6, 14), at(2024, 6, 7, 14))},
            {"000000000000000000000 days ago", range(at(2024, 6, 9, 14), anchor)},
            {"0000000000000000000000000000000099999999999999999999 days ago", "none"},
        },
        anchor);
}

// Order matters in the cleaning: white space is trimmed first and the isolate marks are removed
// afterwards. That is why spaces outside the marks do no harm and a space just inside them makes
// the text unreadable.
TEST(DateInterval, WhichTextCountsAndHowItIsCleaned) {
    ZoneGuard zone("UTC0");
    const std::string yesterday = range(at(2024, 6, 9), at(2024, 6, 10));
    check_dates(
        {
            // An unreadable modified_iso falls back to the visible text; a readable one wins.
            {"Mar 5, 2024", range(at(2024, 3, 5), at(2024, 3, 6)), "5. März 2024"},
            {"Today", range(at(2024, 3, 5, 10), at(2024, 3, 5, 10)), "2024-03-05T10:00:00Z"},
            {"\u2066Yesterday\u2069", yesterday},
            {" \u2066Yesterday\u2069 ", yesterday},
            // A space left in front once the isolates are gone is not trimmed again.
            {"\u2066 Yesterday\u2069", "none"},
            {"\u2003Yesterday\u00a0", yesterday},
            {"Yester\u00a0day", "none"},
            // No-break spaces count as spaces inside the text.
            {"Just\u00a0now", range(at(2024, 6, 10, 13, 59), ANCHOR)},
            {"Mar 5, 2024\u00a0at 2:15 PM", range(at(2024, 3, 5), at(2024, 3, 6))},
        },
        ANCHOR);
}

// The stamp tells one version of an item from the next across scans, so it must not move
// with the day the scan ran: relative ages give none.
TEST(ModifiedStamp, AbsoluteDatesOnlyIsoFirst) {
    // The stamp is the trimmed text itself, not a date rewritten in one format. The two members
    // are held to different rules: modified_iso counts even when it cannot be read as a date, as
    // with "vor 3 Tagen", unless it is blank or a recognised relative age, while the visible text
    // counts only when it reads as an absolute date, so "sometime" gives an empty stamp.
    struct Case {
        Json item;
        std::string stamp;
    } cases[] = {
        {{{"modified_iso", "2024-03-05T10:00:00Z"}, {"modified", "3 days ago"}},
         "2024-03-05T10:00:00Z"},
        {{{"modified_iso", ""}, {"modified", "Mar 5, 2024"}}, "Mar 5, 2024"},
        {{{"modified_iso", " "}, {"modified", " 2024-03-05 "}}, "2024-03-05"},
        {{{"modified_iso", "vor 3 Tagen"}, {"modified", "Mar 5, 2024"}}, "vor 3 Tagen"},
        {{{"modified_iso", "3 days ago"}, {"modified", "Mar 5, 2024"}}, "Mar 5, 2024"},
        {{{"modified_iso", ""}, {"modified", "3 days ago"}}, ""},
        {{{"modified_iso", ""}, {"modified", "Yesterday"}}, ""},
        {{{"modified_iso", ""}, {"modified", "Just now"}}, ""},
        {{{"modified_iso", ""}, {"modified", "sometime"}}, ""},
        {{{"modified", ""}}, ""},
        {Json::object(), ""},
        {{{"modified_iso", 5}, {"modified", nullptr}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.dump());
        EXPECT_EQ(modified_stamp(c.item), c.stamp);
    }
}

TEST(ReadIsoDatetime, ReadsTheInventoryCreatedTime) {
    // A space between date and time is accepted on reading, but the writer puts "T" there.
    EXPECT_EQ(iso_datetime_text(*read_iso_datetime("2026-03-01 14:05:09")), "2026-03-01T14:05:09");
    EXPECT_FALSE(read_iso_datetime("yesterday"));
    EXPECT_FALSE(read_iso_datetime(""));
}

// Whatever the reader takes, the writer's text of it is taken back unchanged: no week date
// may reach into year 10000.
TEST(ReadIsoDatetime, EveryDateReadCanBeWrittenAndReadBack) {
    // 31 December 9999 is the Friday of week 52, so weekday 5 is the last one accepted and weekday
    // 6 would already be in year 10000. At the other end, 0001-W01-1 is exactly the first day of
    // year 1. The UTC zone lets the two offset rows step over the limits by one minute.
    ZoneGuard zone("UTC0");
    struct Case {
        const char* text;
        const char* written;  // nullptr: refused
    } cases[] = {
        {"9999-W52-5", "9999-12-31T00:00:00"},
        {"9999-W52-6", nullptr},
        {"9999-W52-7", nullptr},
        {"9999W527", nullptr},
        {"9999-W52-7T00:00:00", nullptr},
        {"9999-W53", nullptr},
        {"9999-W52", "9999-12-27T00:00:00"},
        {"9998-W53-5", "9999-01-01T00:00:00"},
        {"0001-W01-1", "0001-01-01T00:00:00"},
        {"0001W011T00:00:01", "0001-01-01T00:00:01"},
        {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999"},
        {"9999-12-31T23:59:59-00:01", nullptr},
        {"0001-01-01T00:00:00+00:01", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = read_iso_datetime(c.text);
        if (!c.written) {
            // The streamed text is evaluated only when the check fails, which is just when there
            // is a value to print.
            EXPECT_FALSE(read) << iso_datetime_text(*read);
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(iso_datetime_text(*read), c.written);
        // Compares the whole optional, so the second reading must both succeed and give the same
        // time, microseconds included.
        EXPECT_EQ(read_iso_datetime(iso_datetime_text(*read)), read);
    }
}

TEST(TrimWhiteSpace, UnicodeSpacesOnBothEnds) {
    EXPECT_EQ(trim_white_space("\u00a0\u3000 a b\t\u2029"), "a b");
    // Isolate marks are not white space and survive trimming, so the date reader has to remove
    // them in a step of its own.
    EXPECT_EQ(trim_white_space("\u2066x\u2069"), "\u2066x\u2069");
    EXPECT_EQ(trim_white_space(" \u00a0 "), "");
    EXPECT_EQ(trim_leading_white_space("  =x "), "=x ");
}

}  // namespace
}  // namespace kestrabel
