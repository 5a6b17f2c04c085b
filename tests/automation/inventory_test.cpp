/*
 * Checks how a scan's inventory is written, read back and judged. inventory_text defines the exact
 * bytes of a document, and the tests of checkpoints and queues measure the files on disk against
 * it. CheckpointWriter is run over a growing and changing document, with failed writes in between,
 * and has to match that text whatever it wrote before. The reading tests cover the defaults given
 * to old documents and the refusal of damaged ones. inventory_problem has to give the same
 * sentence for a whole document and for one whose lists are read into PackedLists.
 */
#include "automation/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/uuid.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

class InventoryFiles : public ::testing::Test {
protected:
    TempFolder temp_{"inventory"};
    fs::path state = temp_.path;

    // Everything in the state folder, as a set because directory_iterator gives no fixed order.
    // Comparing the whole set also catches temporary files left behind.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(state)) {
            out.insert(path_text(entry.path().filename()));
        }
        return out;
    }
};

// The offset, dates and flags are constants, so two rows differ only in id, name and folders
// unless a test changes them.
Json item(std::string id, std::string name, Json folders) {
    // Keys deliberately out of order: the writer must put them back.
    Json row = Json::object();
    row["folders"] = std::move(folders);
    row["url"] = "https://assets.adobe.com/files/x";
    row["name"] = std::move(name);
    row["id"] = std::move(id);
    row["type"] = "PNG";
    row["modified"] = "3 days ago";
    row["modified_iso"] = "";
    row["folder"] = false;
    row["downloadable"] = true;
    row["offset"] = 48;
    return row;
}

TEST(InventoryText, SmallDocumentHasExactBytes) {
    Json document = new_inventory("https://r", "All types", true, SystemTime{});
    // The snapshot differs for each new inventory, so it is set to a constant along with the
    // creation time; otherwise the text below couldn't be compared byte for byte.
    document["snapshot"] = "0123456789abcdef0123456789abcdef";
    document["created"] = "2026-03-01 14:05:09";
    document["files"].push_back(item("a1", "Entwürfe 🎨.png", Json::array({"Kunden"})));
    Json& plan = document["scan_state"];
    // A new inventory starts with the starting folder as its one pending entry. Moving it to
    // completed and putting "Sub" in its place gives the state after one folder. plan is a
    // reference, so the document itself changes.
    plan["completed"] = plan["pending"];
    plan["pending"] = Json::array({folder_node("f2", "Sub", Json::array({"Sub"}), "https://f")});
    // A failure written with its keys shuffled.
    Json failure = Json::object();
    failure["error"] = "Timed out";
    failure["url"] = "https://g";
    failure["folders"] = Json::array({"Gone"});
    failure["name"] = "Gone";
    failure["id"] = "f3";
    document["scan_errors"].push_back(failure);
    document["scan_incomplete"] = true;

    // Fixes the layout: two spaces of indentation, an empty list as [] on one line, text beyond
    // ASCII written as it is, and no newline after the last brace. Both the item and the failure
    // went in with shuffled keys and come out in order, with "id" first.
    const std::string expected = R"({
  "version": 1,
  "snapshot": "0123456789abcdef0123456789abcdef",
  "created": "2026-03-01 14:05:09",
  "root_url": "https://r",
  "files": [
    {
      "id": "a1",
      "name": "Entwürfe 🎨.png",
      "type": "PNG",
      "modified": "3 days ago",
      "modified_iso": "",
      "folder": false,
      "downloadable": true,
      "offset": 48,
      "url": "https://assets.adobe.com/files/x",
      "folders": [
        "Kunden"
      ]
    }
  ],
  "unsupported": [],
  "scan_errors": [
    {
      "id": "f3",
      "name": "Gone",
      "folders": [
        "Gone"
      ],
      "url": "https://g",
      "error": "Timed out"
    }
  ],
  "scan_scope": {
    "label": "All file types visible in the starting folder and its subfolders",
    "mode": "all-types",
    "category": "All types",
    "root_url": "https://r"
  },
  "scan_state": {
    "version": 2,
    "recursive": true,
    "finished": false,
    "pending": [
      {
        "id": "f2",
        "name": "Sub",
        "folders": [
          "Sub"
        ],
        "url": "https://f"
      }
    ],
    "completed": [
      {
        "url": "https://r",
        "folders": [],
        "name": "Starting folder",
        "id": null
      }
    ]
  },
  "scan_incomplete": true
})";
    EXPECT_EQ(inventory_text(document), expected);
}

TEST(InventoryText, SameTextAsTheStateWriterForAwkwardValues) {
    Json document = new_inventory("https://r", "All types", true, SystemTime{});
    Json row = Json::object();  // keys in their written order
    row["id"] = "a\"b\\c";
    // Control characters, the delete character, a four-byte emoji and two bytes that aren't valid
    // UTF-8, all in one name. The test doesn't say how each is written, only that both writers
    // treat them alike.
    row["name"] = "ctrl \x01\t\n\x7f ü 🎨 bad \xff\xfe end";
    for (const char* key : {"type", "modified", "modified_iso"})
        row[key] = "";
    row["folder"] = false;
    row["downloadable"] = true;
    row["offset"] = 0;
    row["url"] = "u";
    row["folders"] = Json::array({""});
    // Replaces the 0 set above without moving the key, so the row keeps its written order and
    // tests a fraction. The second row takes a negative number.
    row["offset"] = 1.5;
    document["files"].push_back(row);
    row["id"] = "second";
    row["offset"] = -3;
    // A member the inventory doesn't know, with an empty object, a very large number and a null
    // inside it, to show that unknown content is written in full.
    row["extra"] = Json::object({{"nested", Json::array({Json::object(), 1e100, nullptr})}});
    document["unsupported"].push_back(row);
    document["selection"] = Json::object();
    // In order: the fast path; shuffled: reordered first. Both must be the state flavour.
    EXPECT_EQ(inventory_text(document), dump_state(document));
    Json shuffled = Json::object();
    shuffled["scan_state"] = document["scan_state"];
    shuffled["selection"] = document["selection"];
    for (const auto& [key, value] : document.items()) {
        // Keys already placed at the front are skipped, so shuffled holds the same members as
        // document and differs only in their order.
        if (!shuffled.contains(key)) shuffled[key] = value;
    }
    EXPECT_EQ(inventory_text(shuffled), dump_state(document));
}

TEST(InventoryText, ScopeFollowsTheTypeFilter) {
    // A single category is named in the label and gives the mode "category"; "All types" has a
    // mode of its own.
    Json express = scan_scope_for("Adobe Express", "u");
    EXPECT_EQ(express["label"], "Adobe Express category only; starting folder and its subfolders");
    EXPECT_EQ(express["mode"], "category");
    EXPECT_EQ(scan_scope_for("All types", "u")["mode"], "all-types");
}

TEST(InventoryText, KeysAddedBySelectionFollowTheInventoryKeys) {
    Json document = Json::object();
    document["selection"] = Json::object();
    document["snapshot"] = "s";
    document["express_formats"] = Json::array({"png"});
    document["version"] = 1;
    // The document began with "selection", yet the inventory's own keys come first in their fixed
    // order, and the keys of a selection follow them.
    EXPECT_EQ(inventory_text(document),
              "{\n  \"version\": 1,\n  \"snapshot\": \"s\",\n  \"selection\": {},\n"
              "  \"express_formats\": [\n    \"png\"\n  ]\n}");
}

TEST_F(InventoryFiles, CheckpointRoundTripKeepsNonAsciiNames) {
    Json document = new_inventory("https://r", "All types", false, SystemTime{});
    document["unsupported"].push_back(item("e1", "Café ✓ 日本", Json::array({"Ordner é"})));
    write_checkpoint(state, document);
    EXPECT_EQ(names(), std::set<std::string>{"scan-in-progress.json"});
    const std::string text = read_text_file(state / "scan-in-progress.json");
    EXPECT_NE(text.find("Café ✓ 日本"), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    Json raw = read_json_file(state / "scan-in-progress.json");
    // The item was built with shuffled keys and the file has them in order, so both sides go
    // through inventory_text before they are compared.
    EXPECT_EQ(inventory_text(raw), inventory_text(document));
    EXPECT_FALSE(raw.contains("scan_incomplete"));  // absent while the scan runs
}

// The first pending folder is done and one subfolder was found in it.
void finish_folder(Json& document, const char* subfolder) {
    Json& plan = document["scan_state"];
    // The entry is copied to completed before it is erased from pending; the other way round it
    // would be lost. One entry leaves pending and one joins it, so the list never runs empty and
    // the function can be called again.
    plan["completed"].push_back(plan["pending"][0]);
    plan["pending"].erase(0);
    plan["pending"].push_back(folder_node(std::string("id-") + subfolder, subfolder,
                                          Json::array({"Kunden", subfolder}), "https://f"));
}

// A scan's document as it grows folder by folder, and changes a scan never makes but the
// writer must still follow: after every step the file holds exactly inventory_text.
TEST_F(InventoryFiles, CheckpointWriterWritesTheInventoryTextAtEveryStep) {
    struct Step {
        const char* what;
        // A plain function pointer, so the steps can't capture anything; whatever they need has to
        // be in the document.
        void (*change)(Json& document);
    };
    // The steps build on each other, so their order counts. "files" grows to a1, a2, a3; the swap
    // makes it a2, a1, a3; erasing the middle leaves a2, a3; removing the last leaves a2. A step
    // moved or dropped changes which item the later indexes hit.
    const Step steps[] = {
        {"fresh scan", [](Json&) {}},
        {"first folder",
         [](Json& document) {
             finish_folder(document, "Entwürfe");
             document["files"].push_back(item("a1", "Übersicht 🎨.png", Json::array()));
             document["files"].push_back(item("a2", "quote \" and \\ tab\t", Json::array()));
             document["unsupported"].push_back(item("e1", "日本 Café", Json::array()));
         }},
        {"second folder adds to every list",
         [](Json& document) {
             finish_folder(document, "Réunion");
             document["files"].push_back(item("a3", "Frühling.psd", Json::array({"Kunden"})));
             // The last completed folder here is "Entwürfe": the first step moved the starting
             // folder to completed and made "Entwürfe" pending, and the call above has just moved
             // that one.
             document["scan_errors"].push_back(
                 folder_failure(document["scan_state"]["completed"].back(), "Timed out"));
         }},
        {"nothing changed", [](Json&) {}},
        // A changed first entry is found before the file is written, a later one meanwhile.
        {"an earlier item renamed",
         [](Json& document) { document["files"][1]["name"] = "Übersicht umbenannt.png"; }},
        {"an earlier item's key renamed",
         [](Json& document) {
             Json& first = document["files"][0];
             // The value stays 48 and only the key changes, so a writer that compared values alone
             // would keep the stale text.
             first["offset_px"] = first["offset"];
             first.erase("offset");
         }},
        // The same bits in another type: null and false, true and 1.
        {"false made null", [](Json& document) { document["files"][1]["folder"] = nullptr; }},
        {"true made 1", [](Json& document) { document["files"][1]["downloadable"] = 1; }},
        {"an earlier failure changed",
         [](Json& document) { document["scan_errors"][0]["error"] = "Gone"; }},
        {"two items swapped",
         [](Json& document) { std::swap(document["files"][0], document["files"][1]); }},
        {"an item removed from the middle", [](Json& document) { document["files"].erase(1); }},
        {"the last item removed",
         [](Json& document) { document["files"].erase(document["files"].size() - 1); }},
        {"a list emptied", [](Json& document) { document["unsupported"] = Json::array(); }},
        {"an item again after the list was empty",
         [](Json& document) {
             document["unsupported"].push_back(item("e2", "スケッチ", Json::array({"Q3"})));
         }},
        {"lists in another order in the document",
         [](Json& document) {
             Json reordered = Json::object();
             reordered["scan_state"] = document["scan_state"];
             // "unsupported" now stands before "files" in the document, while the file must keep
             // its fixed order. The order of members in memory can't be taken for the order on
             // disk.
             reordered["unsupported"] = document["unsupported"];
             for (const auto& [key, value] : document.items()) {
                 if (!reordered.contains(key)) reordered[key] = value;
             }
             document = std::move(reordered);
         }},
        {"a list that is not a list",
         [](Json& document) {
             // With an object in place of the list there are no entries to append to, and the
             // writer has to follow the change all the same. The next step goes back to a list.
             document["files"] = Json::object({{"x", 1}});
         }},
        {"the list back with one item",
         [](Json& document) {
             document["files"] = Json::array({item("a9", "Logo.ai", Json::array())});
         }},
        {"scan finished",
         [](Json& document) {
             finish_folder(document, "Letzter");
             document["scan_state"]["finished"] = true;
             document["scan_incomplete"] = false;
         }},
    };
    Json document = new_inventory("https://r", "All types", true, SystemTime{});
    // One writer serves all the steps, so anything it carries over from an earlier write is put to
    // the test. A new writer for each step would hide stale state.
    CheckpointWriter writer;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(document);
        writer.write(state, document);
        EXPECT_EQ(read_text_file(state / "scan-in-progress.json"), inventory_text(document));
        EXPECT_EQ(names(), std::set<std::string>{"scan-in-progress.json"});
    }
}

TEST_F(InventoryFiles, CheckpointWriterWritesWholeTextAfterFailedWrites) {
    Json document = new_inventory("https://r", "All types", true, SystemTime{});
    CheckpointWriter writer;
    for (const char* name : {"Café.png", "Tee.png", "Kanne.png"}) {
        document["files"].push_back(item(name, name, Json::array()));
        // The folder "missing" doesn't exist, so the write fails. Three items are added this way,
        // and none of them may count as written when the next write goes to the real folder.
        EXPECT_THROW(writer.write(state / "missing", document), FileSystemError);
    }
    writer.write(state, document);
    document["files"].push_back(item("a4", "Tasse.png", Json::array()));
    // Now the failure comes after a good write. The fourth item was added before it and the second
    // is renamed after it, and the next write has to bring both into the file.
    EXPECT_THROW(writer.write(state / "missing", document), FileSystemError);
    document["files"][1]["name"] = "Tee umbenannt.png";
    writer.write(state, document);
    EXPECT_EQ(read_text_file(state / "scan-in-progress.json"), inventory_text(document));
    EXPECT_EQ(names(), std::set<std::string>{"scan-in-progress.json"});
}

TEST_F(InventoryFiles, SecondQueueSetsTheFirstAside) {
    Json first = new_inventory("https://r", "All types", true, SystemTime{});
    Json second = new_inventory("https://r", "All types", true, SystemTime{});
    EXPECT_NE(first["snapshot"], second["snapshot"]);
    // An empty path means that there was no earlier queue to set aside. Otherwise the result is
    // the new place of the earlier file.
    EXPECT_TRUE(write_queue(state, first).empty());
    const fs::path aside = write_queue(state, second);
    ASSERT_FALSE(aside.empty());
    const std::string name = path_text(aside.filename());
    ASSERT_EQ(name.size(), std::string("queue-12345678.json").size());
    EXPECT_EQ(name.substr(0, 6), "queue-");
    // Positions 6 to 13 hold eight lowercase hex digits, and the first other character is the dot
    // at 14. The size was asserted above, so the name can't be longer than this pattern.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 6), 14u);
    EXPECT_EQ(names(), (std::set<std::string>{"queue.json", name}));
    EXPECT_EQ(read_text_file(aside), inventory_text(first));
    EXPECT_EQ(read_text_file(state / "queue.json"), inventory_text(second));
}

TEST_F(InventoryFiles, LegacyCheckpointIsArchivedWithTheSameContent) {
    Json old = parse_json(R"({"version": 1, "snapshot": "s", "files": [], "unsupported": []})");
    EXPECT_FALSE(has_folder_plan(old));
    // An empty plan counts as none, so the mere presence of "scan_state" isn't enough. The
    // archived copy below includes this member.
    old["scan_state"] = Json::object();
    EXPECT_FALSE(has_folder_plan(old));
    EXPECT_TRUE(has_folder_plan(new_inventory("u", "All types", true, SystemTime{})));
    const fs::path archived = archive_legacy_checkpoint(state, old);
    EXPECT_EQ(archived.parent_path(), state);
    EXPECT_EQ(path_text(archived.filename()).substr(0, 12), "legacy-scan-");
    // The archive holds the document as it was given, without the defaults that read_inventory
    // would add.
    EXPECT_EQ(read_json_file(archived), old);
}

TEST_F(InventoryFiles, OldDocumentGetsReadingDefaults) {
    write_text_file(state / "queue.json",
                    R"({"version": 1, "snapshot": "s", "files": [], "unsupported": []})");
    Json document = read_inventory(state / "queue.json");
    EXPECT_EQ(document["scan_scope"], parse_json(R"({"category": "All types"})"));
    EXPECT_EQ(document["scan_state"], parse_json(R"({"pending": [], "completed": []})"));
    // A default here would claim something about the old scan that nobody knows. The missing time
    // and address below are left out for the same reason.
    EXPECT_FALSE(document["scan_state"].contains("finished"));
    EXPECT_EQ(document["scan_errors"], Json::array());
    EXPECT_EQ(document["scan_incomplete"], false);
    EXPECT_FALSE(document.contains("created"));
    EXPECT_FALSE(document.contains("root_url"));
}

TEST(InventoryDefaults, NullValuesCountAsMissing) {
    const Json document = inventory_with_defaults(parse_json(
        R"({"snapshot": "s", "scan_scope": {"category": null}, "scan_state": null,
            "scan_errors": null, "scan_incomplete": null})"));
    // The scope itself is present and only its category is null, so the default has to be filled
    // in inside the nested object too.
    EXPECT_EQ(document["scan_scope"]["category"], "All types");
    EXPECT_EQ(document["scan_state"], parse_json(R"({"pending": [], "completed": []})"));
    EXPECT_EQ(document["scan_errors"], Json::array());
    EXPECT_EQ(document["scan_incomplete"], false);
}

TEST(InventoryDefaults, PresentValuesStay) {
    Json full = new_inventory("https://r", "Adobe Express", true, SystemTime{});
    full["scan_incomplete"] = true;
    full["scan_errors"].push_back(Json::object({{"id", "x"}}));
    // A complete document passes through unchanged, even with a failure that holds nothing but an
    // id.
    EXPECT_EQ(inventory_with_defaults(full), full);

    // Defaults are added member by member: the label and the false of "finished" stay, and only
    // the missing neighbours are filled in.
    Json partial =
        parse_json(R"({"scan_scope": {"label": "L"}, "scan_state": {"finished": false}})");
    Json filled = inventory_with_defaults(partial);
    EXPECT_EQ(filled["scan_scope"]["category"], "All types");
    EXPECT_EQ(filled["scan_scope"]["label"], "L");
    EXPECT_EQ(filled["scan_state"]["finished"], false);
    EXPECT_EQ(filled["scan_state"]["pending"], Json::array());
}

TEST_F(InventoryFiles, BrokenDocumentIsNotRepaired) {
    write_text_file(state / "queue.json", "{\"version\": 1, \"files\": [");
    // Text that breaks off and valid JSON that isn't an object are both damage. A file that
    // doesn't exist is another error, so a caller can tell "nothing saved" from "saved but
    // unreadable".
    EXPECT_THROW(read_inventory(state / "queue.json"), DamagedInventory);
    write_text_file(state / "queue.json", "[1]");
    EXPECT_THROW(read_inventory(state / "queue.json"), DamagedInventory);
    EXPECT_THROW(read_inventory(state / "missing.json"), FileSystemError);
}

TEST(InventoryProblem, NamesTheFirstMemberOfAWrongType) {
    Json scanned = new_inventory("https://r", "All types", true, SystemTime{});
    // A null "modified" and the members left out altogether, such as "type" and "url", are no
    // problem: only a wrong type is.
    scanned["files"].push_back(parse_json(
        R"({"id": "a", "name": "a.png", "folders": ["Docs"], "offset": 3, "downloadable": true,
            "modified": null})"));
    scanned["scan_errors"].push_back(
        folder_failure(folder_node("f", "F", Json::array({"F"}), "https://r/f"), "gone"));
    EXPECT_EQ(inventory_problem(scanned), "");
    // A selection queue carries members of its own.
    Json queue = scanned;
    queue["selection"] = Json::object({{"skip_saved", true}});
    EXPECT_EQ(inventory_problem(queue), "");

    // Entries are counted from 1, so the 7 at index 1 is reported as entry 2. Most of these
    // documents also lack a snapshot or a list, but the wrong type is what gets named. Entries of
    // the folder plan are named by their own list, "pending", without mentioning "scan_state".
    const std::pair<const char*, const char*> cases[] = {
        {R"([1, 2])", "it is not a JSON object"},
        {R"({"files": {}})", "“files” is not a list of objects"},
        {R"({"files": [3]})", "“files” is not a list of objects"},
        {R"({"snapshot": 12})", "“snapshot” is not a text"},
        {R"({"unsupported": [{"id": "x"}, {"id": 7}]})",
         "“id” of entry 2 in “unsupported” is not a text"},
        {R"({"files": [{"folders": "Docs"}]})",
         "“folders” of entry 1 in “files” is not a list of texts"},
        {R"({"scan_state": {"pending": [{"folders": 5}]}})",
         "“folders” of entry 1 in “pending” is not a list of texts"},
        {R"({"scan_state": {"finished": "no"}})",
         "“finished” of “scan_state” is not true or false"},
        {R"({"scan_state": 5})", "“scan_state” is not an object"},
        {R"({"scan_incomplete": 1})", "“scan_incomplete” is not true or false"},
    };
    for (const auto& [text, problem] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(inventory_problem(parse_json(text)), problem);
    }
}

// Every reader keys the store's records by snapshot and item id: an inventory without them,
// or with an id twice, would let one item pass for another.
TEST_F(InventoryFiles, ProblemsOfIdentityAreNamedAlikeInWholeAndPackedDocuments) {
    // Hides the item function above within this test. An id and a name are enough here, since the
    // other members may be missing.
    const auto item = [](const char* id) { return Json{{"id", id}, {"name", "n"}}; };
    Json good = new_inventory("https://r", "All types", true, SystemTime{});
    good["files"] = Json::array({item("a"), item("b")});
    good["unsupported"] = Json::array({item("p")});
    // Works on a copy of good, so each case has just the problem its own change brings in.
    const auto changed = [&](const std::function<void(Json&)>& change) {
        Json document = good;
        change(document);
        return document;
    };
    // Ids must be unique across both lists, not just within one: the second "b" is entry 2 of
    // "unsupported" and repeats entry 2 of "files". Null counts as missing, while "" is reported
    // as empty.
    const std::pair<Json, std::string> cases[] = {
        {good, ""},
        {changed([](Json& d) { d["files"][1].erase("id"); }),
         "“id” of entry 2 in “files” is missing"},
        {changed([](Json& d) { d["files"][0]["id"] = nullptr; }),
         "“id” of entry 1 in “files” is missing"},
        {changed([](Json& d) { d["unsupported"][0]["id"] = ""; }),
         "“id” of entry 1 in “unsupported” is empty"},
        {changed([&](Json& d) { d["files"].push_back(item("a")); }),
         "“id” of entry 3 in “files” repeats that of entry 1 in “files”"},
        {changed([&](Json& d) { d["unsupported"].push_back(item("b")); }),
         "“id” of entry 2 in “unsupported” repeats that of entry 2 in “files”"},
        {changed([](Json& d) { d.erase("snapshot"); }), "“snapshot” is missing"},
        {changed([](Json& d) { d["snapshot"] = nullptr; }), "“snapshot” is missing"},
        {changed([](Json& d) { d["snapshot"] = ""; }), "“snapshot” is empty"},
        {changed([](Json& d) { d.erase("files"); }), "“files” is missing"},
        {changed([](Json& d) { d.erase("unsupported"); }), "“unsupported” is missing"},
        // A wrong type is named before what is missing.
        {changed([](Json& d) {
             d.erase("snapshot");
             d["files"][1]["offset"] = "3";
         }),
         "“offset” of entry 2 in “files” is not a number"},
        {changed([](Json& d) { d["files"][1] = 7; }), "“files” is not a list of objects"},
        {changed([](Json& d) { d["unsupported"] = "none"; }),
         "“unsupported” is not a list of objects"},
    };
    int index = 0;
    for (const auto& [document, problem] : cases) {
        SCOPED_TRACE(document.dump());
        EXPECT_EQ(inventory_problem(document), problem);
        const fs::path file = state / ("case-" + std::to_string(index++) + ".json");
        // The writer doesn't judge what it is given, so even a document with a 7 among its files
        // gets onto the disk for the readers to refuse.
        write_text_file(file, inventory_text(document));
        PackedLists items = inventory_lists();
        // The sink takes the list entries while the file is read, and head keeps the rest. The
        // check needs both to find what the whole document shows.
        const Json head = read_json_file(file, items.sink());
        EXPECT_EQ(inventory_problem(head, items), problem);
        // The reader refuses with the one sentence, packed or not.
        if (problem.empty()) {
            EXPECT_EQ(read_inventory(file)["files"], document["files"]);
            continue;
        }
        const std::string sentence =
            "The saved inventory " + path_text(file) + " cannot be read: " + problem + ".";
        for (const bool packed : {false, true}) {
            try {
                // New lists for each attempt, so entries taken in before a refusal can't turn up
                // as repeats in a later read.
                PackedLists lists = inventory_lists();
                packed ? read_inventory(file, lists) : read_inventory(file);
                ADD_FAILURE() << "read";
            } catch (const DamagedInventory& error) {
                EXPECT_EQ(error.what(), sentence);
            }
        }
    }
}

}  // namespace
}  // namespace kestrabel
