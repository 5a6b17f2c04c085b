/*
 * Checks that one SelectionIndex, reused for many option sets, yields the selections the rules
 * demand, and that an index over packed items behaves like one over the whole JSON document.
 * Random inventories and options feed both the real code and model_selection, a plain loop over
 * the items, and the two results are compared. The packed tests send the same inventory through a
 * temporary file and compare plans, or refusals, as exact text. The last two tests use small fixed
 * inventories whose expected values are written by hand. Random draws come from a generator with a
 * fixed seed that is passed by reference, so adding or reordering a draw changes every case after
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/packed_json.h"
#include "common/sha256.h"
#include "selection/selection.h"
#include "selection/selection_index.h"

namespace kestrabel {
namespace {

// Both the inventories and the model's id use this constant, so model_selection gives the right id
// only for an inventory that carries this snapshot.
const char* const SNAPSHOT = "0123456789abcdef0123456789abcdef";

// ---- A random inventory with the texts Adobe shows and the oddities a file may hold -------

Json random_inventory(std::mt19937& random, int count, bool with_created) {
    static const char* const TYPE_TEXTS[] = {"Photoshop",     "PNG", "JPEG image",  "",
                                             "Adobe Express", "PDF", "Vector (AI)", "MP4 video",
                                             "Paint",         "ZIP"};
    // The names cover the extension edge cases: none at all, two in a row, upper case, and a name
    // that is nothing but an extension. They matter when the type text alone does not settle the
    // category.
    static const char* const NAMES[] = {"a.psd", "b.png", "c", "d.tar.gz", "e.MOV", ".psd", "f.ai"};
    // The set mixes absolute days, exact times, relative phrases, an empty text and a vague one.
    // 12 March 2024 lies three calendar months before 12 June 2024, one of the clocks used below,
    // so the texts for 11 and 12 March fall on either side of a cutoff.
    static const char* const DATES[] = {
        "Mar 12, 2024", "Mar 11, 2024", "2024-03-12T00:00:00", "2024-03-11T23:59:59",
        "3 months ago", "2 months ago", "Yesterday",           "5 days ago",
        "an hour ago",  "Jan 2, 2023",  "2023-12-31",          "",
        "last week",    "06/01/2024"};
    static const char* const FOLDERS[] = {"Clients", "2024", "Entwürfe", "Old"};
    // Returns 0 to n - 1, so n must not be zero. Plain modulo on mt19937, whose output the
    // standard fixes, gives the same cases with every standard library, which the std
    // distributions would not promise.
    auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    Json files = Json::array();
    Json unsupported = Json::array();
    for (int i = 0; i < count; ++i) {
        Json folders = Json::array();
        // The depth is drawn once, before the loop, so an item lies zero, one or two folders deep.
        // The same name may come up twice in one path.
        for (size_t depth = pick(3); depth > 0; --depth)
            folders.push_back(FOLDERS[pick(std::size(FOLDERS))]);
        // Now and then an id repeats or is a number, as a hand-edited file may have it.
        Json id = "id-" + std::to_string(pick(5) == 0 ? pick(count) : static_cast<size_t>(i));
        // Numeric ids are 0, 1 or 2, few enough to repeat, and 1 can be hit by the excluded text
        // "1" that random_options adds.
        if (pick(40) == 0) id = static_cast<int>(pick(3));
        // About a quarter of the items also get a modified_iso, drawn independently of modified,
        // so the two may disagree or the ISO field may hold a relative phrase.
        Json item = {{"id", id},
                     {"name", NAMES[pick(std::size(NAMES))]},
                     {"type", TYPE_TEXTS[pick(std::size(TYPE_TEXTS))]},
                     {"modified", DATES[pick(std::size(DATES))]},
                     {"modified_iso", pick(4) == 0 ? DATES[pick(std::size(DATES))] : ""},
                     {"folders", folders}};
        // Removes the key altogether, which is a different case from the empty array that a depth
        // of zero leaves.
        if (pick(30) == 0) item.erase("folders");
        (pick(3) == 0 ? unsupported : files).push_back(std::move(item));
    }
    Json data = {{"version", 1},   {"snapshot", SNAPSHOT},       {"created", "2024-06-10 14:00:00"},
                 {"files", files}, {"unsupported", unsupported}, {"scan_incomplete", false}};
    // Without this key relative dates are read against midnight of the current day, so one index
    // has to serve several anchors.
    if (!with_created) data.erase("created");
    return data;
}

// Starts from the defaults of the inventory, so every key exists, then narrows each list at
// random. The lists keep the order in which they were built and excluded ids may repeat, which
// leaves sorting and removing duplicates to the code under test.
Json random_options(std::mt19937& random, const Json& data) {
    auto chance = [&random](int in) { return random() % in == 0; };
    Json options = defaults(data);
    const int months[] = {0, 3, 6, 12, 24};
    options["months"] = months[random() % 5];
    Json types = Json::array();
    for (const auto& type : TYPES) {
        if (!chance(4)) types.push_back(type.key);
    }
    options["types"] = types;
    Json folders = Json::array();
    // Named: a range-for over a member of a temporary would read a destroyed object.
    const Json all_folders = defaults(data)["folders"];
    for (const auto& folder : all_folders) {
        if (!chance(4)) folders.push_back(folder);
    }
    // A folder key that no item has must match nothing, yet it stays in the options and so counts
    // towards the selection id.
    if (chance(5)) folders.push_back("Not a folder here");
    options["folders"] = folders;
    Json excluded = Json::array();
    for (const char* list : {"files", "unsupported"}) {
        for (const auto& item : data[list]) {
            // Numeric ids are passed over because the option lists hold only strings. Since ids
            // can repeat, excluding one may skip several items.
            if (chance(6) && item["id"].is_string()) excluded.push_back(item["id"]);
        }
    }
    if (chance(3)) excluded.push_back("1");  // the text of a numeric id
    options["excluded_ids"] = excluded;
    options["include_uncertain"] = !chance(3);
    // An empty format list is what makes a refusal possible. It becomes one only if an unsupported
    // Express project is also kept.
    if (chance(4)) options["express_formats"] = Json::array();
    return options;
}

// ---- The selection as the rules state it, item by item from the public functions ---------

struct ModelItem {
    std::string id;
    bool regular;
    bool express;
};

// candidates and candidate_skipped run in parallel, one flag per id. kept is the subsequence of
// candidates whose flag is false, and the three counts regular, express and unsupported add up to
// its size.
struct Model {
    std::vector<std::string> kept;        // ids, files then unsupported
    std::vector<std::string> candidates;  // ids passing the filters, skips ignored
    std::vector<bool> candidate_skipped;
    int regular = 0, express = 0, unsupported = 0, uncertain = 0;
    bool format_refused = false;
    Json options;
    std::string id;
};

// Gives the text by which ids are compared: a string as it stands, a number as its JSON text, so 7
// becomes "7". A missing or null id becomes the empty text.
std::string id_text(const Json& item) {
    const Json& id = item.contains("id") ? item["id"] : Json();
    return id.is_null() ? "" : id.is_string() ? id.get<std::string>() : id.dump();
}

// Values that are not strings are dropped, not converted, so a number in an option list would
// match no item here.
std::set<std::string> strings_of(const Json& list) {
    std::set<std::string> out;
    for (const auto& value : list) {
        if (value.is_string()) out.insert(value.get<std::string>());
    }
    return out;
}

// Applies the filters in a fixed order: type, folder, date, then the exclusion list. An item that
// fails one of the first three is no candidate, while an excluded one remains a candidate marked
// as skipped. The order shows in the uncertain count, which only items past the type and folder
// filters can reach.
Model model_selection(const Json& data, const Json& options, LocalTime now) {
    Model model;
    // Counting back from midnight makes the cutoff, and with it the selection id, the same for any
    // time of one day.
    const LocalTime today = midnight_of(now);
    const int months = options["months"].get<int>();
    // Zero months means no date limit: the cutoff stays empty, no date is looked at and nothing
    // counts as uncertain.
    std::optional<LocalTime> cutoff;
    if (months != 0) cutoff = months_before(today, months);
    // The anchor is what relative dates such as "5 days ago" are read against. It differs from the
    // cutoff, which is counted from the current day even when the inventory was created earlier.
    LocalTime anchor = today;
    if (data.contains("created")) anchor = *read_iso_datetime(data["created"].get<std::string>());
    const auto types = strings_of(options["types"]);
    const auto folders = strings_of(options["folders"]);
    const auto excluded = strings_of(options["excluded_ids"]);
    for (const char* list : {"files", "unsupported"}) {
        for (const auto& item : data[list]) {
            const std::string id = id_text(item);
            if (!types.contains(std::string(file_type(item)))) continue;
            if (!folders.contains(folder_key(item))) continue;
            const bool skipped = excluded.contains(id);
            if (cutoff) {
                const auto interval = date_interval(item, anchor);
                // The whole interval lies before the cutoff, so the item is surely too old. An
                // interval whose latest moment equals the cutoff is not dropped here.
                if (interval && interval->latest < *cutoff) continue;
                // Either the date cannot be read or its interval straddles the cutoff. An interval
                // that starts exactly at the cutoff is certain and passes without being counted.
                if (!interval || interval->earliest < *cutoff) {
                    // Counting comes before the include_uncertain test, so the summary reports
                    // uncertain items even when the options leave them out. Skipped items are not
                    // counted.
                    model.uncertain += skipped ? 0 : 1;
                    if (!options["include_uncertain"].get<bool>()) continue;
                }
            }
            model.candidates.push_back(id);
            model.candidate_skipped.push_back(skipped);
            if (skipped) continue;
            model.kept.push_back(id);
            const bool express = file_type(item) == "express";
            // The list decides first: an Express item among the files counts as regular and needs
            // no export format. Only in the unsupported list does the category split the count.
            if (std::string(list) == "files") {
                ++model.regular;
            } else {
                ++(express ? model.express : model.unsupported);
            }
        }
    }
    // Brings the options to the normal form the result must carry: the cutoff added, as text or
    // null, and each list sorted without duplicates. Two option sets that differ only in order or
    // repeats therefore share one id.
    model.options = options;
    model.options["cutoff"] = cutoff ? Json(iso_datetime_text(*cutoff)) : Json(nullptr);
    for (const char* key : {"types", "folders", "excluded_ids", "express_formats"}) {
        std::vector<std::string> values;
        for (const auto& value : options[key])
            values.push_back(value);
        // unique removes only neighbouring duplicates, so the sort has to come first.
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        model.options[key] = values;
    }
    model.format_refused = model.express > 0 && model.options["express_formats"].empty();
    // The id covers the snapshot and the normalized options, not the items, and keeps the first 20
    // hex digits of the hash. It must be computed after the lists are normalized and the cutoff is
    // set.
    model.id = sha256_hex(dump_canonical(Json::array({SNAPSHOT, model.options}))).substr(0, 20);
    return model;
}

// Works only on an index built from a document, because item() throws when the items are packed.
std::vector<std::string> ids_of(const SelectionIndex& index, const std::vector<size_t>& items) {
    std::vector<std::string> out;
    for (size_t item : items)
        out.push_back(id_text(index.item(item)));
    return out;
}

// Reads files before unsupported, the order in which the model fills kept, so the two lists
// compare directly.
std::vector<std::string> queue_ids(const Json& plan) {
    std::vector<std::string> out;
    for (const char* list : {"files", "unsupported"}) {
        for (const auto& item : plan["queue"][list])
            out.push_back(id_text(item));
    }
    return out;
}

// Hundreds of selections over inventories with and without `created` (whose relative dates
// are then read against each day's midnight), every one made from one index per inventory.
TEST(SelectionIndex, SelectionsFromOneIndexEqualTheRulesItemByItem) {
    std::mt19937 random(20240612);
    // The clocks probe day and month edges. 23:59 and 00:00 sit at the two ends of a day, and
    // three months back from 31 May would be a 31 February, so the month count has to settle on a
    // day that exists.
    const LocalTime days[] = {local_from_fields(2024, 6, 12, 9, 30),
                              local_from_fields(2024, 5, 31, 23, 59),
                              local_from_fields(2024, 6, 13, 0, 0)};
    // Eight rounds of 40 cases make 320, and each case adds to one of these two counters. The
    // lower bounds at the end keep the test from passing with hardly any plans or refusals.
    int checked = 0;
    int refused = 0;
    for (int round = 0; round < 8; ++round) {
        const Json data = random_inventory(random, 150, round % 2 == 0);
        const SelectionIndex index(data);
        for (int c = 0; c < 40; ++c) {
            const Json options = random_options(random, data);
            const LocalTime now = days[c % 3];
            SCOPED_TRACE("round " + std::to_string(round) + ", case " + std::to_string(c) + ": " +
                         options.dump());
            const Model model = model_selection(data, options, now);
            if (model.format_refused) {
                // Both entry points must refuse, since a caller may ask for a preview without ever
                // creating the plan.
                EXPECT_THROW(select_items(index, options, now), ValidationError);
                EXPECT_THROW(create_selection(index, options, now), ValidationError);
                ++refused;
                continue;
            }
            const SelectionResult result = select_items(index, options, now);
            // Ids are compared in order, so a selection with the right items in another order
            // fails as well.
            EXPECT_EQ(ids_of(index, result.kept), model.kept);
            std::vector<size_t> candidate_items;
            std::vector<bool> skipped;
            for (const auto& candidate : result.candidates) {
                candidate_items.push_back(candidate.item);
                skipped.push_back(candidate.skipped);
            }
            EXPECT_EQ(ids_of(index, candidate_items), model.candidates);
            EXPECT_EQ(skipped, model.candidate_skipped);
            EXPECT_EQ(result.options, model.options);
            EXPECT_EQ(result.id, model.id);

            const Json plan = create_selection(index, options, now);
            EXPECT_EQ(queue_ids(plan), model.kept);
            EXPECT_EQ(plan["summary"], (Json{{"regular", model.regular},
                                             {"express", model.express},
                                             {"unsupported", model.unsupported},
                                             {"uncertain", model.uncertain}}));
            EXPECT_EQ(plan["id"], model.id);
            // A fresh index of the same inventory makes the same plan to the byte.
            EXPECT_EQ(dump_state(plan), dump_state(create_selection(data, options, now)));
            ++checked;
        }
    }
    // The random cases reach both outcomes.
    EXPECT_GT(checked, 200);
    EXPECT_GT(refused, 5);
}

// ---- An inventory read with its items packed, as the command line reads a large one --------

class PackedInventory {
public:
    // Writes the text to a file of its own and reads it back through the sink, which takes the
    // items of the two named lists into items_ while head_ receives the rest. The random number in
    // the name keeps test processes running side by side from sharing a file.
    explicit PackedInventory(const std::string& text) {
        path_ = std::filesystem::temp_directory_path() /
                ("kestrabel-packed-" + std::to_string(std::random_device{}()) + ".json");
        write_text_file(path_, text);
        head_ = read_json_file(path_, items_.sink());
    }
    ~PackedInventory() { std::filesystem::remove(path_); }
    const Json& head() const { return head_; }
    const PackedLists& items() const { return items_; }

private:
    std::filesystem::path path_;
    // These names choose the top-level lists whose items are packed. Both members are constructed
    // before the constructor body runs, so the sink exists when reading starts.
    PackedLists items_{{"files", "unsupported"}};
    Json head_;
};

// What write_selection writes, or the refusal's words.
std::string written_selection(const SelectionIndex& index, const Json& options, LocalTime now) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return "no temporary file";
    std::string text;
    try {
        write_selection(file, index, options, now);
        // The same stream was just written to, so it must be repositioned before it can be read.
        std::rewind(file);
        char buffer[1 << 16];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, got);
    } catch (const ValidationError& error) {
        // Replaces the text as a whole, so output written before the refusal never mixes with the
        // message. created_selection uses the same prefix, which lets refusals be compared by
        // their words.
        text = std::string("refused: ") + error.what();
    }
    std::fclose(file);
    return text;
}

std::string created_selection(const Json& data, const Json& options, LocalTime now) {
    try {
        // The newline matches the one with which write_selection ends its output.
        return dump_state(create_selection(data, options, now)) + "\n";
    } catch (const ValidationError& error) {
        return std::string("refused: ") + error.what();
    }
}

// Compares everything the two indexes expose, item by item. A failed ASSERT leaves only this
// helper, not the calling test, and the size check guards the loop, which uses the same positions
// in both indexes.
void expect_same_index(const SelectionIndex& packed, const SelectionIndex& document,
                       LocalTime anchor) {
    ASSERT_EQ(packed.size(), document.size());
    EXPECT_EQ(packed.file_count(), document.file_count());
    EXPECT_EQ(packed.all_folders(), document.all_folders());
    EXPECT_EQ(packed.express_available(), document.express_available());
    EXPECT_EQ(packed.id_group_count(), document.id_group_count());
    for (size_t i = 0; i < packed.size(); ++i) {
        SCOPED_TRACE(i);
        // A packed index has no document to refer to, so it hands out a copy. Comparing the dumps
        // tells 1.0 from 1, which a comparison of JSON values treats as equal.
        EXPECT_EQ(packed.item_copy(i).dump(), document.item(i).dump());
        EXPECT_EQ(packed.category(i), document.category(i));
        EXPECT_EQ(packed.folder(i), document.folder(i));
        EXPECT_EQ(packed.id(i), document.id(i));
        EXPECT_EQ(packed.id_group(i), document.id_group(i));
    }
    EXPECT_EQ(packed.read_intervals(anchor), document.read_intervals(anchor));
    // A packed index must refuse a reference to an item instead of returning a wrong one.
    EXPECT_THROW(packed.item(0), std::logic_error);
}

// The plan of packed items is the plan of the document to the byte, and each refusal the same.
TEST(SelectionIndex, PackedItemsMakeTheIndexAndThePlanOfTheDocument) {
    std::mt19937 random(20270104);
    const LocalTime days[] = {local_from_fields(2024, 6, 12, 9, 30),
                              local_from_fields(2024, 6, 13, 0, 0)};
    int planned = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The untouched copy stays because random_options looks up the id of every item, which
        // would throw on the bare number added to data.
        const Json plain = random_inventory(random, 120, round % 2 == 0);
        // What a hand-edited file may also hold: a value that is no item, numbers of each kind.
        Json data = plain;
        data["unsupported"].push_back(42);
        data["files"].push_back({{"id", "n"}, {"name", "n.png"}, {"size", 1.0}, {"big", -1}});
        const PackedInventory packed(dump_state(data));
        // The head keeps the key but none of its items. Were they still there, the test would not
        // show that the index reads the packed ones.
        ASSERT_TRUE(packed.head()["files"].empty());
        const SelectionIndex packed_index(packed.head(), packed.items());
        const SelectionIndex index(data);
        expect_same_index(packed_index, index, days[round % 2]);
        // With WhenAsked the intervals are requested afterwards for a given anchor, and they must
        // equal those read directly from the document's index.
        const SelectionIndex later(packed.head(), packed.items(), DateReading::WhenAsked);
        ASSERT_NE(later.intervals(days[0]), nullptr);
        EXPECT_EQ(*later.intervals(days[0]), index.read_intervals(days[0]));

        for (int c = 0; c < 12; ++c) {
            const Json options = random_options(random, plain);
            const LocalTime now = days[c % 2];
            SCOPED_TRACE(options.dump());
            // The plan made straight from the document is the reference. Both writers must
            // reproduce it, whether their index holds packed items or not.
            const std::string expected = created_selection(data, options, now);
            EXPECT_EQ(written_selection(packed_index, options, now), expected);
            EXPECT_EQ(written_selection(index, options, now), expected);
            // Refused cases were already compared by their message, and calling create_selection
            // for them would throw out of the test.
            if (expected.rfind("refused", 0) != 0) {
                EXPECT_EQ(dump_state(create_selection(packed_index, options, now)) + "\n",
                          expected);
                ++planned;
            }
        }
    }
    // Six rounds of 12 make 72 cases, so more than 30 have to end in a plan and not in a refusal.
    EXPECT_GT(planned, 30);
}

// Inventories as only a hand or another version writes them.
TEST(SelectionIndex, PackedItemsOfOddInventoriesMakeTheSamePlan) {
    // The cases are a repeated key, a missing list, a list that is a string, a snapshot that is a
    // number, and an object or non-items where items belong. With the repeated key the parser
    // keeps the last value, so the expected plan knows item b and not a.
    const char* const texts[] = {
        R"({"snapshot": "s", "files": [{"id": "a"}], "unsupported": [], "files": [{"id": "b"}]})",
        R"({"snapshot": "s", "unsupported": [{"id": "u", "type": "Adobe Express"}]})",
        R"({"files": [{"id": "a"}], "snapshot": "s", "unsupported": "no list", "x": [1]})",
        R"({"snapshot": 5, "files": [{"id": "a"}]})",
        R"({"snapshot": "s", "files": {"id": "a"}, "unsupported": [[], {}, null]})",
    };
    const LocalTime now = local_from_fields(2024, 6, 12, 9, 30);
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Json data = Json::parse(text);
        // The raw text is written, not a dump of data, because parsing has already merged the
        // repeated key and the packed reader would never meet it.
        const PackedInventory packed(text);
        const SelectionIndex packed_index(packed.head(), packed.items());
        const Json options = defaults(data);
        EXPECT_EQ(options, defaults(packed_index));
        EXPECT_EQ(written_selection(packed_index, options, now),
                  created_selection(data, options, now));
    }
}

TEST(SelectionIndex, FoldersCategoriesAndIdsOfTheItems) {
    const Json data = {
        {"snapshot", SNAPSHOT},
        {"files",
         {{{"id", "a"}, {"name", "x.png"}, {"folders", {"B", "c"}}},
          {{"id", 7}, {"name", "y.psd"}},
          {{"id", "a"}, {"type", "Adobe Express"}, {"folders", {"A"}}}}},
        {"unsupported",
         {{{"id", "p"}, {"type", "Adobe Express"}, {"folders", {"B", "c"}}},
          {{"id", "a"}, {"name", "z"}, {"folders", {"B"}}}}},
    };
    // Positions run through the files first and then the unsupported items, so 0 to 2 are files
    // here and 3 and 4 are not. The expected arrays below follow that order.
    const SelectionIndex index(data);
    ASSERT_EQ(index.size(), 5u);
    EXPECT_EQ(index.file_count(), 3u);
    // The list is sorted and free of repeats: B/c occurs twice among the items but once here. The
    // empty key stands for the item that has no folders.
    EXPECT_EQ(index.all_folders(), (std::vector<std::string>{"", "A", "B", "B/c"}));
    EXPECT_EQ(Json(index.all_folders()), defaults(data)["folders"]);
    // The second item has no type, so its category comes from the extension of y.psd. The last has
    // neither a type nor an extension and falls to other.
    const char* const categories[] = {"png", "psd", "express", "express", "other"};
    const char* const folders[] = {"B/c", "", "A", "B/c", "B"};
    const char* const ids[] = {"a", "7", "a", "p", "a"};
    for (size_t i = 0; i < index.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(index.category_key(i), categories[i]);
        EXPECT_EQ(index.folder_text(i), folders[i]);
        EXPECT_EQ(index.id(i), ids[i]);
    }
    // Items sharing an id share a group; a group is a file's when any file has that id.
    EXPECT_EQ(index.id_group(0), index.id_group(4));
    EXPECT_NE(index.id_group(0), index.id_group(3));
    EXPECT_TRUE(index.id_group_has_file(index.id_group(4)));
    EXPECT_FALSE(index.id_group_has_file(index.id_group(3)));
    // The lookup takes the id as text, so the numeric id 7 is found under "7".
    EXPECT_EQ(index.find_id_group("7"), index.id_group(1));
    EXPECT_FALSE(index.find_id_group("missing").has_value());
    // Only unsupported Express projects are available for export.
    EXPECT_EQ(index.express_available(), 1u);
}

// Every Express project skipped while no export format is ticked: the plan is valid, and the
// preview still lists the projects, greyed, where they can be restored.
TEST(SelectionIndex, CandidatesListSkippedProjectsWithoutAnExportFormat) {
    const Json express = {{"type", "Adobe Express"}, {"name", "Poster"}, {"modified", "Today"}};
    Json p1 = express, p2 = express;
    p1["id"] = "p1";
    p2["id"] = "p2";
    const Json data = {{"snapshot", SNAPSHOT},
                       {"created", "2024-06-10 14:00:00"},
                       {"files", {{{"id", "f"}, {"name", "a.png"}, {"modified", "Today"}}}},
                       {"unsupported", {p1, p2}}};
    const SelectionIndex index(data);
    Json options = defaults(index);
    options["express_formats"] = Json::array();
    options["excluded_ids"] = {"p1", "p2"};
    const SelectionResult result = select_items(index, options);
    // Position 0 is the file. Both projects are excluded, so no kept item needs an export format
    // and the empty format list is accepted.
    EXPECT_EQ(result.kept, (std::vector<size_t>{0}));
    ASSERT_EQ(result.candidates.size(), 3u);
    EXPECT_FALSE(result.candidates[0].skipped);
    EXPECT_TRUE(result.candidates[1].skipped);
    EXPECT_TRUE(result.candidates[2].skipped);
    // This counts kept projects only, although two skipped ones are among the candidates.
    EXPECT_EQ(result.express, 0);

    // Restoring one project brings the format rule back.
    options["excluded_ids"] = {"p1"};
    // A try block instead of EXPECT_THROW gives access to the message, which is compared word for
    // word. With only p1 excluded, p2 is kept and needs a format, so the line after the call is
    // reached only if the refusal fails to come.
    try {
        select_items(index, options);
        ADD_FAILURE() << "a kept project without a format was accepted";
    } catch (const ValidationError& error) {
        EXPECT_STREQ(error.what(),
                     "Select at least one Express export format, or uncheck Adobe Express "
                     "projects.");
    }
}

}  // namespace
}  // namespace kestrabel
