/*
 * Checks how selection options held as JSON are read into a SelectionChoices and written back.
 * Reading is driven by a table of texts, where a member of the wrong kind counts as absent.
 * Writing is checked through the dumped line, because the order of the members matters there as
 * much as their values, and the second write works on the result of the first.
 */
#include "selection/selection_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrabel {
namespace {

using Texts = std::vector<std::string>;

// Saved and hand-written options read as what each member holds of its kind.
TEST(SelectionChoices, EachMemberReadsAsWhatItHoldsOfItsKind) {
    struct Case {
        const char* options;
        std::optional<long long> months;
        Texts types;
        // Absent folders and an empty list are different answers: no member, or one that is not a
        // list, reads as nullopt, while [] reads as an empty list.
        std::optional<Texts> folders;
        bool include_uncertain;
        bool skip_saved;
    };
    const Case cases[] = {
        {R"({"months": 3, "types": ["png", "psd"], "folders": ["A", "B/c"],
             "include_uncertain": false, "skip_saved": true})",
         3,
         {"png", "psd"},
         Texts{"A", "B/c"},
         false,
         true},
        {R"({})", std::nullopt, {}, std::nullopt, true, false},
        {R"(null)", std::nullopt, {}, std::nullopt, true, false},
        // a whole number written as a float is the number; anything else is none
        {R"({"months": 6.0, "types": ["png", 5, null, "png"], "folders": []})",
         6,
         {"png", "png"},
         Texts{},
         true,
         false},
        {R"({"months": 2.5, "types": "png", "folders": "A", "include_uncertain": "no",
             "skip_saved": "yes"})",
         std::nullopt,
         {},
         std::nullopt,
         true,
         false},
        {R"({"months": "3", "skip_saved": false, "include_uncertain": null})",
         std::nullopt,
         {},
         std::nullopt,
         true,
         false},
        {R"({"months": 1e300})", std::nullopt, {}, std::nullopt, true, false},
        {R"({"months": 7})", 7, {}, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const SelectionChoices read = read_choices(Json::parse(c.options));
        EXPECT_EQ(read.months, c.months);
        EXPECT_EQ(read.types, c.types);
        EXPECT_EQ(read.folders, c.folders);
        EXPECT_EQ(read.include_uncertain, c.include_uncertain);
        EXPECT_EQ(read.skip_saved, c.skip_saved);
    }
    // These members are outside the table above; the numbers 1 and 2 in the lists are dropped and
    // the texts beside them kept.
    const SelectionChoices read =
        read_choices(Json::parse(R"({"express_formats": ["png", 1], "excluded_ids": ["x", 2]})"));
    EXPECT_EQ(read.express_formats, Texts{"png"});
    EXPECT_TRUE(read.has_format("png"));
    EXPECT_FALSE(read.has_format("pdf"));
    EXPECT_EQ(read.excluded_ids, Texts{"x"});
}

// Writing sets the window's choices in place: the order of the members and every member the
// window does not choose stay, so a plan made from them keeps its identity.
TEST(SelectionChoices, WritingChangesOnlyTheChosenMembersInPlace) {
    Json options = Json::parse(R"({"months": 7, "types": ["png"], "folders": ["A"],
        "excluded_ids": ["x"], "include_uncertain": true, "express_formats": [],
        "later": {"kept": 1}, "skip_saved": true})");
    // Months and folders left unset keep the 7 and ["A"] already there, and the empty excluded_ids
    // here does not clear "x". skip_saved is false, which removes the member instead of writing
    // false.
    SelectionChoices chosen;
    chosen.types = {"psd", "express"};
    chosen.express_formats = {"pdf"};
    chosen.include_uncertain = false;
    write_choices(options, chosen);
    EXPECT_EQ(dump_line(options),
              R"({"months": 7, "types": ["psd", "express"], "folders": ["A"], )"
              R"("excluded_ids": ["x"], "include_uncertain": false, "express_formats": ["pdf"], )"
              R"("later": {"kept": 1}})");
    chosen.months = 12;
    // An engaged but empty list is written as [], unlike the unset one in the first write.
    chosen.folders = Texts{};
    // The first write removed this member, so it comes back at the end, after "later".
    chosen.skip_saved = true;
    write_choices(options, chosen);
    set_excluded_ids(options, {"a", "b"});
    EXPECT_EQ(dump_line(options),
              R"({"months": 12, "types": ["psd", "express"], "folders": [], )"
              R"("excluded_ids": ["a", "b"], "include_uncertain": false, )"
              R"("express_formats": ["pdf"], "later": {"kept": 1}, "skip_saved": true})");
    set_skip_saved(options, false);
    EXPECT_FALSE(options.contains(option_key::SKIP_SAVED));
    // Clearing the flag must not turn a null document into an object, which indexing a null JSON
    // value for writing would do.
    Json none = nullptr;
    set_skip_saved(none, false);
    EXPECT_TRUE(none.is_null());
}

}  // namespace
}  // namespace kestrabel
