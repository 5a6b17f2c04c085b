/*
 * Checks the path from a scanned inventory to a saved queue. defaults or review_options supplies
 * the options, create_selection normalizes them, filters the files and derives an identity, and
 * save_selection writes the queue under that identity. Builders at the top make small inventories,
 * and the current time is passed in as an argument, so cutoffs and digests come out the same
 * whatever day the tests run. Many cases start from the default options and change a member or
 * two, so a difference in the result can be traced to that change.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "selection/selection.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

const char* const SNAPSHOT = "0123456789abcdef0123456789abcdef";

// The modified text is what the date rule reads; tests that do not care about dates pass an empty
// one, which counts as uncertain once a cutoff applies. Folders is the path as a list of names,
// and an empty list puts the item at the top level.
Json file_item(std::string id, std::string modified, Json folders = Json::array(),
               std::string type = "PNG", std::string name = "picture.png") {
    return Json{{"id", std::move(id)},
                {"name", std::move(name)},
                {"type", std::move(type)},
                {"modified", std::move(modified)},
                {"modified_iso", ""},
                {"folder", false},
                {"downloadable", true},
                {"offset", 0},
                {"url", "https://example.test/"},
                {"folders", std::move(folders)}};
}

// The type text marks the item as an Express project. Whether the summary counts it as one depends
// on the list the test puts it in, files or unsupported.
Json express_item(std::string id, Json folders = Json::array()) {
    Json item = file_item(std::move(id), "", std::move(folders), "Adobe Express", "Poster");
    item["downloadable"] = false;
    return item;
}

// The order of the members matters: the queue keeps it, and
// QueueKeepsTheInventoryAndAddsTheSelection compares the keys in sequence. Created lies two days
// before JUNE_12, so relative dates and the cutoff are measured from different days.
Json inventory(Json files, Json unsupported = Json::array()) {
    return Json{{"version", 1},
                {"snapshot", SNAPSHOT},
                {"created", "2024-06-10 14:00:00"},
                {"root_url", "https://example.test/root"},
                {"files", std::move(files)},
                {"unsupported", std::move(unsupported)},
                {"scan_errors", Json::array()},
                {"scan_scope", {{"label", "All"}, {"mode", "all-types"}}},
                {"scan_state", {{"version", 2}, {"finished", true}}},
                {"scan_incomplete", false}};
}

// Months is 0 in these options, so no cutoff applies until a test sets another value.
Json everything(const Json& data) {
    return defaults(data);
}

std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
        out.push_back(item["id"]);
    return out;
}

// The 9:30 does not reach the cutoff, which falls at midnight: three months back gives
// 2024-03-12T00:00:00.
const LocalTime JUNE_12 = local_from_fields(2024, 6, 12, 9, 30);

// Months 3 applied on 12 June 2024 (cutoff 12 March), inventory created 10 June 14:00.
Json worked_example() {
    return inventory(Json::array({
        file_item("mar12", "Mar 12, 2024"),
        file_item("mar11", "Mar 11, 2024"),
        file_item("mar10", "Mar 10, 2024"),
        file_item("at-cutoff", "2024-03-12T00:00:00"),
        file_item("before-cutoff", "2024-03-11T23:59:59"),
        file_item("three-months", "3 months ago"),
        file_item("two-months", "2 months ago"),
        file_item("unreadable", ""),
    }));
}

// Against the cutoff of 12 March, a day without a time has one day of slack: Mar 11 is uncertain,
// while Mar 10 is out. Full timestamps have no slack, so 23:59:59 on 11 March is out and midnight
// on the 12th is in. Counted from 10 June, "3 months ago" points to about 10 March and is out; "2
// months ago" is too coarse to settle and is uncertain, as is an empty date.
TEST(CreateSelection, WorkedExampleOfTheDateRule) {
    const Json data = worked_example();
    struct Case {
        bool include_uncertain;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {true, {"mar12", "mar11", "at-cutoff", "two-months", "unreadable"}},
        {false, {"mar12", "at-cutoff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.include_uncertain ? "uncertain included" : "uncertain dropped");
        Json options = everything(data);
        options["months"] = 3;
        options["include_uncertain"] = c.include_uncertain;
        const Json plan = create_selection(data, options, JUNE_12);
        EXPECT_EQ(ids(plan["queue"]["files"]), c.kept);
        EXPECT_EQ(plan["options"]["cutoff"], "2024-03-12T00:00:00");
        // The uncertain count is 3 in both cases: mar11, two-months and unreadable are counted
        // even when they are dropped, while regular counts just the files kept.
        EXPECT_EQ(
            plan["summary"],
            (Json{
                {"regular", c.kept.size()}, {"express", 0}, {"unsupported", 0}, {"uncertain", 3}}));
    }
}

// A clock near either end of the calendar still gives a cutoff the reader takes back; one
// before year 1 keeps every dated item, as the unclamped cutoff would.
TEST(CreateSelection, TheCutoffIsAlwaysADateTheReaderTakes) {
    // Twelve months before March of year 2 is a plain subtraction; 24 months would reach year 0
    // and is held at the first day of year 1. Three months before 31 December gives 30 September,
    // as September has no 31st. A clock in year 10001 still lies beyond year 9999 after the
    // subtraction, so it is held at the last microsecond of 9999.
    struct Case {
        LocalTime now;
        int months;
        const char* cutoff;
    } cases[] = {
        {local_from_fields(2, 3, 1, 10), 12, "0001-03-01T00:00:00"},
        {local_from_fields(2, 3, 1, 10), 24, "0001-01-01T00:00:00"},
        {local_from_fields(1, 2, 10, 9), 3, "0001-01-01T00:00:00"},
        {local_from_fields(1, 1, 1), 24, "0001-01-01T00:00:00"},
        {local_from_fields(9999, 12, 31, 23, 59), 3, "9999-09-30T00:00:00"},
        {local_from_fields(10000, 3, 1), 3, "9999-12-01T00:00:00"},
        {local_from_fields(10001, 1, 1), 3, "9999-12-31T23:59:59.999999"},
    };
    // This date is four days after the earliest possible cutoff, so the file must be kept whenever
    // the cutoff is held at the first day of year 1.
    const Json data = inventory(Json::array({file_item("old", "0001-01-05T00:00:00")}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cutoff);
        Json options = everything(data);
        options["months"] = c.months;
        options["include_uncertain"] = false;
        const Json plan = create_selection(data, options, c.now);
        EXPECT_EQ(plan["options"]["cutoff"], c.cutoff);
        const auto read = read_iso_datetime(plan["options"]["cutoff"].get<std::string>());
        ASSERT_TRUE(read);
        EXPECT_EQ(iso_datetime_text(*read), c.cutoff);
        if (std::string(c.cutoff).starts_with("0001-01-01")) {
            EXPECT_EQ(ids(plan["queue"]["files"]), std::vector<std::string>{"old"});
        }
    }
}

// With months at 0 even the unreadable and the oldest dates are kept, all eight files of the
// worked example. Uncertain stays 0 because no date is measured.
TEST(CreateSelection, EverythingNeverLooksAtDates) {
    const Json data = worked_example();
    const Json plan = create_selection(data, everything(data), JUNE_12);
    EXPECT_EQ(plan["queue"]["files"].size(), 8u);
    EXPECT_TRUE(plan["options"]["cutoff"].is_null());
    EXPECT_EQ(plan["summary"]["uncertain"], 0);
}

// 2208 hours are 92 days, exactly the span from 12 March to 12 June. Read against midnight, the
// hour the phrase may cover starts at 23:00 on 11 March, so the file is uncertain. Read against
// 15:00, it starts at 14:00 on 12 March, past the cutoff.
TEST(CreateSelection, RelativeDatesAreReadAgainstCreatedOrTodaysMidnight) {
    // 2208 hours before midnight starts one hour before the cutoff; before 15:00 it does not.
    const LocalTime now = local_from_fields(2024, 6, 12, 15, 0);
    struct Case {
        Json created;
        int uncertain;
    };
    const Case cases[] = {{nullptr, 1}, {"not a date", 1}, {"2024-06-12 15:00:00", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created.dump());
        Json data = inventory(Json::array({file_item("a", "2208 hours ago")}));
        if (c.created.is_null()) {
            data.erase("created");
        } else {
            data["created"] = c.created;
        }
        Json options = everything(data);
        options["months"] = 3;
        const Json plan = create_selection(data, options, now);
        EXPECT_EQ(plan["summary"]["uncertain"], c.uncertain);
        EXPECT_EQ(plan["queue"]["files"].size(), 1u);
    }
}

// An item has to pass all three filters. client-jpg falls to its type, elsewhere to its folder and
// skipped to its id, although skipped matches the other two.
TEST(CreateSelection, FiltersByTypeFolderAndSkippedItem) {
    const Json data = inventory(Json::array({
        file_item("top", "", Json::array()),
        file_item("client", "", {"Clients", "2024"}),
        file_item("client-jpg", "", {"Clients", "2024"}, "JPEG", "a.jpg"),
        file_item("skipped", "", {"Clients", "2024"}),
        file_item("elsewhere", "", {"Archive"}),
    }));
    Json options = everything(data);
    options["types"] = {"png"};
    // An item's folder names are joined with a slash for this comparison, so {"Clients", "2024"}
    // matches "Clients/2024"; the empty text matches items at the top level.
    options["folders"] = {"", "Clients/2024"};
    options["excluded_ids"] = {"skipped"};
    const Json plan = create_selection(data, options, JUNE_12);
    EXPECT_EQ(ids(plan["queue"]["files"]), (std::vector<std::string>{"top", "client"}));
}

// The list an item sits in comes before its type: the Express project among the files counts as
// regular. Within the unsupported list the type decides, giving one Express project and one
// unsupported link.
TEST(CreateSelection, CountsRegularExpressAndUnsupported) {
    const Json data = inventory(
        Json::array({file_item("png", ""), express_item("express-in-files")}),
        Json::array({express_item("project"), file_item("link", "", Json::array(), "Link", "x")}));
    const Json plan = create_selection(data, everything(data), JUNE_12);
    EXPECT_EQ(plan["summary"],
              (Json{{"regular", 2}, {"express", 1}, {"unsupported", 1}, {"uncertain", 0}}));
    EXPECT_EQ(ids(plan["queue"]["unsupported"]), (std::vector<std::string>{"project", "link"}));
}

TEST(CreateSelection, EmptyInventoryGivesZeroCounts) {
    const Json data = inventory(Json::array());
    Json options = everything(data);
    options["months"] = 12;
    const Json plan = create_selection(data, options, JUNE_12);
    EXPECT_EQ(plan["summary"],
              (Json{{"regular", 0}, {"express", 0}, {"unsupported", 0}, {"uncertain", 0}}));
    EXPECT_EQ(plan["queue"]["files"], Json::array());
}

// The queue is the inventory with its members in their old order; files and snapshot are replaced
// where they stand, and selection and express_formats go on the end.
TEST(CreateSelection, QueueKeepsTheInventoryAndAddsTheSelection) {
    const Json data = inventory(Json::array({file_item("a", ""), file_item("b", "")}));
    Json options = everything(data);
    options["excluded_ids"] = {"b"};
    options["express_formats"] = {"pptx", "pdf", "pdf"};
    const Json plan = create_selection(data, options, JUNE_12);
    const Json& queue = plan["queue"];

    std::vector<std::string> keys;
    for (const auto& [key, value] : queue.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"version", "snapshot", "created", "root_url", "files",
                                        "unsupported", "scan_errors", "scan_scope", "scan_state",
                                        "scan_incomplete", "selection", "express_formats"}));
    EXPECT_EQ(queue["snapshot"],
              std::string(SNAPSHOT) + "-selection-" + plan["id"].get<std::string>());
    EXPECT_EQ(queue["selection"], plan["options"]);
    EXPECT_EQ(queue["express_formats"], (Json{"pdf", "pptx"}));
    EXPECT_EQ(queue["scan_scope"], data["scan_scope"]);
    EXPECT_EQ(queue["created"], data["created"]);
    EXPECT_EQ(ids(queue["files"]), std::vector<std::string>{"a"});
    EXPECT_EQ(plan["id"].get<std::string>().size(), 20u);
}

// Pins the exact text the identity is made from: the snapshot followed by the options, with keys
// sorted and lists sorted and free of duplicates. The stale 1999 cutoff gives way to one computed
// from the clock, and the missing excluded_ids is filled in as an empty list. Changing this form
// would give the same choices a new id.
TEST(CreateSelection, CanonicalTextAndIdentityOfTheExample) {
    const Json data = inventory(Json::array());
    const Json options = {{"months", 3},
                          {"types", {"png", "jpg", "png"}},
                          {"folders", {"Clients/2024", ""}},
                          {"include_uncertain", true},
                          {"express_formats", {"psd", "png", "mp4", "pptx"}},
                          {"cutoff", "1999-01-01T00:00:00"}};
    const Json plan = create_selection(data, options, local_from_fields(2024, 6, 10, 18, 45));
    const std::string canonical = dump_canonical(Json::array({SNAPSHOT, plan["options"]}));
    EXPECT_EQ(canonical,
              "[\"0123456789abcdef0123456789abcdef\", {\"cutoff\": \"2024-03-10T00:00:00\", "
              "\"excluded_ids\": [], \"express_formats\": [\"mp4\", \"png\", \"pptx\", \"psd\"], "
              "\"folders\": [\"\", \"Clients/2024\"], \"include_uncertain\": true, \"months\": 3, "
              "\"types\": [\"jpg\", \"png\"]}]");
    // The digest was computed outside this program from the text above.
    EXPECT_EQ(plan["id"], "efd616007138b6f9031b");
}

// Folder names and ids are hashed in an ASCII form. A character beyond the 16-bit range, such as
// U+1F600, becomes a surrogate pair, so both halves are looked for together.
TEST(CreateSelection, IdentityEscapesCharactersOutsideAscii) {
    const Json data = inventory(Json::array());
    Json options = everything(data);
    options["folders"] = {"Entwürfe"};
    options["excluded_ids"] = {"\U0001F600"};
    const Json plan = create_selection(data, options, JUNE_12);
    const std::string canonical = dump_canonical(Json::array({SNAPSHOT, plan["options"]}));
    EXPECT_NE(canonical.find("\"Entw\\u00fcrfe\""), std::string::npos);
    EXPECT_NE(canonical.find("\"\\ud83d\\ude00\""), std::string::npos);
    // The id is the first 20 hex digits of the SHA-256 of the canonical text.
    EXPECT_EQ(plan["id"], sha256_hex(canonical).substr(0, 20));
}

TEST(CreateSelection, IdentityIgnoresOrderDuplicatesAndAStaleCutoff) {
    const Json data = inventory(Json::array({file_item("a", ""), file_item("b", "")}));
    Json sorted = everything(data);
    sorted["months"] = 6;
    sorted["excluded_ids"] = {"a"};
    Json messy = sorted;
    messy["types"] = Json::array();
    for (auto it = TYPES.rbegin(); it != TYPES.rend(); ++it) {
        messy["types"].push_back(it->key);
        messy["types"].push_back(it->key);
    }
    messy["express_formats"] = {"pptx", "psd", "png", "mp4", "psd"};
    messy["excluded_ids"] = {"a", "a"};
    messy["cutoff"] = "2001-01-01T00:00:00";
    const Json first = create_selection(data, sorted, JUNE_12);
    const Json second = create_selection(data, messy, JUNE_12);
    EXPECT_EQ(first["id"], second["id"]);
    EXPECT_EQ(first["options"], second["options"]);

    // One more skipped file is a different selection and must not share an id with the first, as
    // save_selection names its folder after the id.
    Json one_more_skip = sorted;
    one_more_skip["excluded_ids"] = {"a", "b"};
    const Json third = create_selection(data, one_more_skip, JUNE_12);
    EXPECT_NE(third["id"], first["id"]);
    EXPECT_NE(third["queue"]["snapshot"], first["queue"]["snapshot"]);

    // The cutoff moves with the day, and with it the identity; "Everything" does not.
    EXPECT_NE(create_selection(data, sorted, local_from_fields(2024, 6, 13))["id"], first["id"]);
    // Everything has a null cutoff, so a clock more than five years later changes nothing in the
    // hashed text.
    Json all = everything(data);
    EXPECT_EQ(create_selection(data, all, JUNE_12)["id"],
              create_selection(data, all, local_from_fields(2030, 1, 1))["id"]);
}

// Skipping files saved by earlier scans is a choice of its own: asked for, it gives another
// selection; not asked for, or written as false, every identity stays what it was.
TEST(CreateSelection, SkipSavedCountsInTheIdentityOnlyWhenAskedFor) {
    const Json data = inventory(Json::array({file_item("a", ""), file_item("b", "")}));
    const Json plain = everything(data);
    const Json first = create_selection(data, plain, JUNE_12);
    // An explicit false is dropped from the normalized options, so it hashes like options without
    // the member.
    Json off = plain;
    off["skip_saved"] = false;
    const Json second = create_selection(data, off, JUNE_12);
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_FALSE(second["options"].contains("skip_saved"));
    EXPECT_FALSE(second["queue"]["selection"].contains("skip_saved"));

    Json on = plain;
    on["skip_saved"] = true;
    const Json third = create_selection(data, on, JUNE_12);
    EXPECT_NE(third["id"], first["id"]);
    EXPECT_EQ(third["queue"]["selection"]["skip_saved"], true);
    // The choice is recorded in the plan but removes no file from the queue at this stage.
    EXPECT_EQ(third["queue"]["files"], first["queue"]["files"]);
}

// Returns the message of a ValidationError so that cases can compare the exact wording. An
// exception of another type passes through and fails the test, and "no error" means the plan was
// made.
std::string error_of(const Json& data, const Json& options) {
    try {
        create_selection(data, options, JUNE_12);
    } catch (const ValidationError& error) {
        return error.what();
    }
    return "no error";
}

TEST(CreateSelection, RefusesUnsupportedMonthsAndMissingExpressFormats) {
    const std::string months = "Choose Everything, 3 months, 6 months, 1 year, or 2 years.";
    const std::string formats =
        "Select at least one Express export format, or uncheck Adobe Express projects.";
    const Json data = inventory(Json::array({file_item("a", "")}),
                                Json::array({express_item("p1"), express_item("p2", {"Drafts"})}));
    const Json base = everything(data);
    auto with = [&base](std::initializer_list<std::pair<const char*, Json>> changes) {
        Json options = base;
        for (const auto& [key, value] : changes)
            options[key] = value;
        return options;
    };
    struct Case {
        const char* name;
        Json options;
        std::string expected;
    };
    // Months is compared as a number: 3.0 passes as 3, while 3.5, text and values far outside the
    // integer range are refused with the same message. A format is demanded just when an Express
    // project in the unsupported list survives the filters, so leaving out its type, its folder or
    // its id lifts the demand.
    const Case cases[] = {
        {"months 7", with({{"months", 7}}), months},
        {"months as text", with({{"months", "3"}}), months},
        {"months 3.5", with({{"months", 3.5}}), months},
        {"months is checked first", with({{"months", 7}, {"express_formats", Json::array()}}),
         months},
        {"months 1e300", with({{"months", 1e300}}), months},
        {"months -1e300", with({{"months", -1e300}}), months},
        {"months 3.0", with({{"months", 3.0}}), "no error"},
        {"express kept without format", with({{"express_formats", Json::array()}}), formats},
        {"express type unchecked", with({{"express_formats", Json::array()}, {"types", {"png"}}}),
         "no error"},
        {"every project skipped",
         with({{"express_formats", Json::array()}, {"excluded_ids", {"p1", "p2"}}}), "no error"},
        {"projects' folders unchecked",
         with({{"express_formats", Json::array()}, {"folders", Json::array()}}), "no error"},
        {"one format", with({{"express_formats", {"pdf"}}}), "no error"},
        {"months 24", with({{"months", 24}}), "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(data, c.options), c.expected);
    }
    // The months value is checked before the inventory's snapshot.
    Json no_snapshot = data;
    no_snapshot.erase("snapshot");
    EXPECT_EQ(error_of(no_snapshot, with({{"months", 7}})), months);
    // An Express project among the regular files needs no format.
    const Json regular_only = inventory(Json::array({express_item("p")}));
    Json options = everything(regular_only);
    options["express_formats"] = Json::array();
    EXPECT_EQ(error_of(regular_only, options), "no error");
}

// Folders come from both lists, sorted and without repeats: B holds a and d but appears once. A is
// not listed, as its only item lies deeper, in A/x; the empty text stands for b at the top level.
TEST(Defaults, EveryFolderWithItemsAndAllTypes) {
    const Json data = inventory(Json::array({file_item("a", "", {"B"}), file_item("b", ""),
                                             file_item("c", "", {"A", "x"})}),
                                Json::array({express_item("d", {"B"})}));
    const Json options = defaults(data);
    EXPECT_EQ(options["months"], 0);
    EXPECT_EQ(options["folders"], (Json{"", "A/x", "B"}));
    EXPECT_EQ(options["types"].size(), 15u);
    EXPECT_EQ(options["types"][0], "psd");
    EXPECT_EQ(options["types"][14], "other");
    EXPECT_EQ(options["excluded_ids"], Json::array());
    EXPECT_EQ(options["include_uncertain"], true);
    EXPECT_EQ(options["express_formats"], (Json{"psd", "png", "mp4", "pptx"}));
    EXPECT_FALSE(options.contains("cutoff"));
}

// Criteria supply months, types, uncertain dates and formats; the previous options supply folders
// and skipped ids. The 24 months and the psd type in previous therefore lose to 3 and png.
TEST(ReviewOptions, CriteriaWinPreviousChoicesSurvive) {
    const Json data = inventory(Json::array({file_item("a", "", {"A"}), file_item("b", "")}));
    const Json criteria = {{"months", 3},
                           {"types", {"png"}},
                           {"include_uncertain", false},
                           {"express_formats", {"pdf"}}};
    const Json previous = {{"months", 24},
                           {"folders", {"A"}},
                           {"excluded_ids", {"b"}},
                           {"types", {"psd"}},
                           {"cutoff", "2024-01-01T00:00:00"}};

    const Json reviewed = review_options(data, criteria, previous);
    EXPECT_EQ(reviewed["months"], 3);
    EXPECT_EQ(reviewed["types"], (Json{"png"}));
    EXPECT_EQ(reviewed["include_uncertain"], false);
    EXPECT_EQ(reviewed["express_formats"], (Json{"pdf"}));
    EXPECT_EQ(reviewed["folders"], (Json{"A"}));
    EXPECT_EQ(reviewed["excluded_ids"], (Json{"b"}));

    const Json fresh = review_options(data, criteria, Json::object());
    EXPECT_EQ(fresh["folders"], (Json{"", "A"}));
    EXPECT_EQ(fresh["excluded_ids"], Json::array());
    EXPECT_EQ(fresh["types"], (Json{"png"}));

    // Whether to skip files saved before is a criterion: the saved criteria decide it, never
    // the last plan.
    Json skipping = criteria;
    skipping["skip_saved"] = true;
    EXPECT_EQ(review_options(data, skipping, previous)["skip_saved"], true);
    Json earlier = previous;
    earlier["skip_saved"] = true;
    EXPECT_FALSE(review_options(data, criteria, earlier).contains("skip_saved"));
    // Taking the criteria out of reviewed options gives back what went in, with no folders or
    // skipped ids; skip_saved is there just when it was asked for.
    EXPECT_EQ(criteria_of(reviewed), criteria);
    EXPECT_EQ(criteria_of(review_options(data, skipping, previous)), skipping);

    for (const Json& missing : {Json(nullptr), Json::object()}) {
        try {
            review_options(data, missing);
            ADD_FAILURE() << "no error without criteria";
        } catch (const ValidationError& error) {
            EXPECT_STREQ(error.what(), "Choose dates and file types before scanning.");
        }
    }
}

// Criteria that could never lead to a review count as none, wherever they came from: the
// criteria window is asked first instead of a scan that ends in nothing.
TEST(Criteria, OnlyCriteriaThatCanLeadToAReviewCount) {
    // Usable criteria need a list with at least one known type, and months that are absent or one
    // of the offered numbers. In the fourth row zzz is unknown but pdf is enough, and 6.0 reads as
    // 6; "psd" as bare text is not a list.
    const struct {
        const char* text;
        bool usable;
    } cases[] = {
        {R"({"months": 12, "types": ["psd", "ai"], "include_uncertain": true,
             "express_formats": ["png"]})",
         true},
        {R"({"months": 0, "types": ["psd"]})", true},
        {R"({"types": ["png"]})", true},  // no months: everything, as the selection takes it
        {R"({"months": 6.0, "types": ["zzz", "pdf"]})", true},
        {"null", false},
        {"{}", false},
        {"[]", false},
        {R"("yes")", false},
        {R"({"months": 0})", false},
        {R"({"months": 0, "types": []})", false},
        {R"({"months": 0, "types": "psd"})", false},
        {R"({"months": 0, "types": ["zzz", 3]})", false},
        {R"({"months": 5, "types": ["psd"]})", false},
        {R"({"months": "3", "types": ["psd"]})", false},
        {R"({"months": 2.5, "types": ["psd"]})", false},
    };
    const Json data = {{"snapshot", "s"}, {"files", Json::array()}, {"unsupported", Json::array()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Json criteria = Json::parse(c.text);
        EXPECT_EQ(has_criteria(criteria), c.usable);
        // The quick check and the real call must agree. If has_criteria accepted what
        // review_options refuses, a scan could run to its end and then fail.
        if (c.usable) {
            EXPECT_NO_THROW(review_options(data, criteria));
        } else {
            EXPECT_THROW(review_options(data, criteria), ValidationError);
        }
    }
}

// root_ is initialized from temp_ and must stay declared after it, as members are built in
// declaration order. GoogleTest builds a new fixture for each test, so root_ is set afresh each
// time.
class SaveSelection : public ::testing::Test {
protected:
    TempFolder temp_{"selection"};
    fs::path root_ = temp_.path;
};

TEST_F(SaveSelection, WritesTheQueueUnderItsIdentityAndRewritesItTheSame) {
    Json data = inventory(Json::array({file_item("a", "", {"Entwürfe"})}));
    const Json plan = create_selection(data, everything(data), JUNE_12);
    const fs::path path = save_selection(root_, plan);
    EXPECT_EQ(path, root_ / ".adobe-backup" / "selections" / plan["id"].get<std::string>() /
                        "queue.json");
    const std::string first = read_text_file(path);
    EXPECT_EQ(first, dump_state(plan["queue"]));
    // The saved file keeps the letter ü as it is, unlike the canonical text, which escapes it.
    EXPECT_NE(first.find("Entwürfe"), std::string::npos);
    EXPECT_EQ(save_selection(root_, plan), path);
    EXPECT_EQ(read_text_file(path), first);
    EXPECT_FALSE(fs::exists(temp_sibling(path)));
}

TEST_F(SaveSelection, RefusesAnIdentityThatIsNotOne) {
    Json data = inventory(Json::array());
    Json plan = create_selection(data, everything(data), JUNE_12);
    // A path that climbs out of the folder, an empty text, upper-case digits and 19 digits instead
    // of 20 are all refused.
    for (const char* id : {"../../escape", "", "EFD616007138B6F9031B", "efd616007138b6f9031"}) {
        SCOPED_TRACE(id);
        plan["id"] = id;
        EXPECT_THROW(save_selection(root_, plan), ValidationError);
    }
    // The id is checked before anything is created, so a refused plan leaves no folder behind.
    EXPECT_FALSE(fs::exists(root_ / ".adobe-backup"));
}

TEST_F(SaveSelection, AFailedWriteLeavesTheEarlierQueue) {
    Json data = inventory(Json::array({file_item("a", "")}));
    const Json plan = create_selection(data, everything(data), JUNE_12);
    const fs::path path = save_selection(root_, plan);
    const std::string before = read_text_file(path);
    // A folder in the way of the temporary file makes the write fail before the rename.
    fs::create_directories(temp_sibling(path) / "blocker");
    // The id is unchanged, so this different queue aims at the same path, and the old text can
    // show that the failed write did not touch it.
    Json changed = plan;
    changed["queue"]["files"] = Json::array();
    EXPECT_ANY_THROW(save_selection(root_, changed));
    EXPECT_EQ(read_text_file(path), before);
}

}  // namespace
}  // namespace kestrabel
