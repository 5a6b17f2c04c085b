// What a command reads of a destination's saved state before any browser opens: the saved
// inventory always, the scan checkpoint only when a scan may follow; a damaged one refused or,
// on a rescan, set aside.
#include <gtest/gtest.h>

#include <set>

#include "automation/inventory.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "temp_folder.h"
#include "workflow/downloader_actions.h"
#include "workflow/workflow.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

const Json ALL_TYPES_CRITERIA = {{"months", 0},
                                 {"types", Json::array({"png", "express"})},
                                 {"include_uncertain", true},
                                 {"express_formats", Json::array({"png"})}};
const Json EXPRESS_CRITERIA = {{"months", 0},
                               {"types", Json::array({"express"})},
                               {"include_uncertain", true},
                               {"express_formats", Json::array({"png"})}};
const char* const DAMAGED = R"({"scan_state": {"finished": false, "pending": [{"folders": 5}]}})";
const char* const HOW = "Scan again";

std::string saved_inventory(std::string_view category) {
    Json document = new_inventory("https://r", category, true, SystemTime{});
    document["files"] = Json::array({Json{{"id", "a"}, {"name", "a.png"}}});
    return inventory_text(document);
}

class SavedState : public ::testing::Test {
protected:
    TempFolder temp_{"saved-state"};
    fs::path regular = temp_.path / "regular";
    fs::path state = regular / STATE_FOLDER;
    std::vector<std::string> lines;
    LogFunction log = [this](const std::string& line) { lines.push_back(line); };

    void SetUp() override { fs::create_directories(state); }

    std::set<std::string> set_aside() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(state)) {
            const std::string name = path_text(entry.path().filename());
            if (name.find("-damaged-") != std::string::npos) names.insert(name.substr(0, 5));
        }
        return names;
    }
};

// The checkpoint belongs to a scan: a plain review of a good inventory of its category never
// reads it, while every review that scans still meets it.
TEST_F(SavedState, ADamagedCheckpointStandsOnlyInTheWayOfAScan) {
    const std::string checkpoint_named = "The saved scan checkpoint " +
                                         path_text(state / CHECKPOINT_FILE) +
                                         " cannot be read: “folders” of entry 1 in “pending” is "
                                         "not a list of texts. Scan again: the damaged file is "
                                         "set aside and a new scan starts.";
    const struct {
        const char* name;
        std::string queue;  // empty: none saved
        const Json& criteria;
        bool refresh;
        std::string refused;  // empty: accepted
        std::set<std::string> aside;
    } cases[] = {
        {"review of a saved inventory",
         saved_inventory(ALL_TYPES),
         ALL_TYPES_CRITERIA,
         false,
         "",
         {}},
        {"review of a saved Express inventory",
         saved_inventory(EXPRESS_CATEGORY),
         EXPRESS_CRITERIA,
         false,
         "",
         {}},
        {"review that resumes the scan", "", ALL_TYPES_CRITERIA, false, checkpoint_named, {}},
        {"review of another category",
         saved_inventory(ALL_TYPES),
         EXPRESS_CRITERIA,
         false,
         checkpoint_named,
         {}},
        {"review of a damaged inventory",
         "[1]",
         ALL_TYPES_CRITERIA,
         false,
         "The saved inventory " + path_text(state / QUEUE_FILE) +
             " cannot be read: it is not a JSON object. Scan again: the damaged file is set "
             "aside and a new scan starts.",
         {}},
        {"refresh", saved_inventory(ALL_TYPES), ALL_TYPES_CRITERIA, true, "", {"scan-"}},
        {"refresh of a damaged inventory", "[1]", ALL_TYPES_CRITERIA, true, "", {"queue", "scan-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        fs::create_directories(state);
        lines.clear();
        if (!c.queue.empty()) write_text_file(state / QUEUE_FILE, c.queue);
        write_text_file(state / CHECKPOINT_FILE, DAMAGED);
        try {
            check_saved_inventory(regular, c.refresh, c.criteria, log, HOW);
            EXPECT_EQ(c.refused, "") << "accepted";
        } catch (const DamagedInventory& error) {
            EXPECT_EQ(error.what(), c.refused);
        }
        EXPECT_EQ(set_aside(), c.aside);
        EXPECT_EQ(lines.size(), c.aside.size());
        if (c.aside.count("scan-") == 0) {
            EXPECT_EQ(read_text_file(state / CHECKPOINT_FILE), DAMAGED);
        }
    }
}

// The single-phase window reads the same files through the same check, before its browser
// is needed: its download refuses a damaged inventory, and its scan, which may always resume
// and has no rescan of its own, sets a damaged checkpoint aside.
TEST_F(SavedState, TheSinglePhaseWindowChecksWhatItReads) {
    StopFlag stop;
    BlockingQueue<UiEvent> events;
    const WorkerContext context{log, stop, events, {}};
    WorkerSession no_browser;
    WorkerCommand command{"download", regular, {}, nullptr, nullptr, true};
    const std::string duplicated =
        R"({"snapshot": "s", "files": [{"id": "a"}, {"id": "a"}], "unsupported": []})";
    write_text_file(state / QUEUE_FILE, duplicated);
    try {
        download_queue_action(command, no_browser, context);
        ADD_FAILURE() << "a damaged inventory was downloaded";
    } catch (const DamagedInventory& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The saved inventory " + path_text(state / QUEUE_FILE) +
                      " cannot be read: “id” of entry 2 in “files” repeats that of entry 1 in "
                      "“files”. Use “2  Scan current folder”: the damaged file is set aside and "
                      "a new scan starts.");
    }
    EXPECT_EQ(read_text_file(state / QUEUE_FILE), duplicated);

    write_text_file(state / CHECKPOINT_FILE, DAMAGED);
    command.command = "scan";
    // Past the check, the scan needs the browser this session lacks.
    EXPECT_ANY_THROW(scan_shown_folder_action(command, no_browser, context));
    EXPECT_FALSE(fs::exists(state / CHECKPOINT_FILE));
    EXPECT_EQ(set_aside(), std::set<std::string>{"scan-"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("The saved scan checkpoint could not be read (", 0), 0u) << lines[0];
    EXPECT_EQ(read_text_file(state / QUEUE_FILE), duplicated)
        << "a scan replaces it only when done";
}

}  // namespace
}  // namespace kestrabel
