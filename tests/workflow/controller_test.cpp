/*
 * Checks the decisions made on the window's side of a backup: which folder pairs are accepted,
 * whether a button press reaches the worker, which buttons are enabled, and what is saved and
 * loaded between runs. Most tests build a ControllerState, change one thing, call one function and
 * compare the returned decision, text or state, so no window or browser is started. Two helpers
 * supply the common starting state and a complete plan, and their values differ so that a result
 * shows which of them it came from. Sentences shown to the user are compared word for word, so
 * changing one in the controller means changing it here too.
 */
#include "workflow/controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "temp_folder.h"
#include "workflow/session.h"
#include "workflow/workflow.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for every test, so each one works with its own TempFolder
// object instead of files left by the test before it.
class ControllerFiles : public ::testing::Test {
protected:
    TempFolder temp_{"controller"};
    // Initialised from temp_.path, so it has to stay declared after temp_: members are initialised
    // in the order of their declaration.
    fs::path dir = temp_.path;
};

TEST(ValidateDestinations, RefusesWithTheSentenceForEachMistake) {
    const struct {
        const char* regular;
        const char* express;
        const char* message;
    } cases[] = {
        {"", "/b", "Choose both local backup folders."},
        {"/a", "  \t", "Choose both local backup folders."},
        // Unicode white space: no-break, ideographic, em, narrow no-break and line separator.
        {"\u00a0", "/b", "Choose both local backup folders."},
        {"/a", "\u3000\u3000", "Choose both local backup folders."},
        {" \u2003\u202f\u2028 ", "/b", "Choose both local backup folders."},
        {"\u00a0/a", "/b", "Choose full local folder paths for both destinations."},
        {"Backup", "/b", "Choose full local folder paths for both destinations."},
        {"/a", "./b", "Choose full local folder paths for both destinations."},
        {"/srv/backup", "/srv/backup/",
         "Regular files and Express exports need different folders."},
        {"/srv/x/../backup", "/srv/backup",
         "Regular files and Express exports need different folders."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.regular) + " | " + c.express);
        try {
            validate_destinations(c.regular, c.express);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Two folders are compared by where they really lead, not by their spelling. With link pointing to
// real, link/Files means real/Files and so lies inside real, although the two texts share no such
// prefix.
TEST_F(ControllerFiles, ValidateDestinationsRefusesFoldersInsideEachOther) {
    fs::create_directories(dir / "real" / "Inner");
    fs::create_directory(dir / "B");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // This link leads out of B into real/Inner. B/to-inner/Express is therefore
    // real/Inner/Express: nested in real/Inner, while its spelling suggests that it is in B.
    fs::create_directory_symlink(dir / "real" / "Inner", dir / "B" / "to-inner");
    const std::string same = "Regular files and Express exports need different folders.";
    const std::string nested =
        "Regular files and Express exports need separate folders: choose two folders that are "
        "not inside each other.";
    // Most of the leaf folders named in the rows, such as Files, Express and B2, are never
    // created, so the check must also work for destinations that do not exist yet.
    const struct {
        fs::path regular;
        fs::path express;
        std::string message;  // empty: accepted
    } cases[] = {
        {dir / "B", dir / "B", same},
        {dir / "link", dir / "real", same},
        {dir / "B", dir / "B" / "Express", nested},
        {dir / "B" / "Files" / "deep", dir / "B", nested},
        {dir / "B", dir / "B2" / ".." / "B" / "Express", nested},
        {dir / "B" / ".." / "B" / "Files", dir / "B" / "Files" / "x" / ".." / "..", nested},
        // Through a link, the folder is where the link leads.
        {dir / "link" / "Files", dir / "real", nested},
        {dir / "real" / "Inner", dir / "B" / "to-inner" / "Express", nested},
        {dir / "B" / "to-inner", dir / "real", nested},
        // A common beginning of the names is not nesting.
        {dir / "B", dir / "B2", ""},
        {dir / "B2" / "Files", dir / "B", ""},
        {dir / "link" / "Files", dir / "link" / "Express", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(path_text(c.regular) + " | " + path_text(c.express));
        // The rule has to be symmetric, so each of the 12 rows runs twice with the roles
        // exchanged, and both directions must give the same sentence.
        for (const bool swapped : {false, true}) {
            const fs::path& regular = swapped ? c.express : c.regular;
            const fs::path& express = swapped ? c.regular : c.express;
            try {
                validate_destinations(path_text(regular), path_text(express));
                // An accepted pair is right only for a row with an empty message. For the other
                // rows this comparison fails and prints the sentence that was expected.
                EXPECT_EQ(c.message, "") << "accepted";
            } catch (const ValidationError& error) {
                // Also catches a wrongly refused pair: a row with an empty message then compares
                // unequal to the text that was thrown.
                EXPECT_EQ(error.what(), c.message);
            }
        }
    }
    // The returned pair holds resolved paths, not the input: link/Files comes back as real/Files
    // even though Files does not exist. Later comparisons of folders can then rely on one
    // spelling.
    auto [regular, express] =
        validate_destinations(path_text(dir / "link" / "Files"), path_text(dir / "Express"));
    EXPECT_EQ(regular, dir / "real" / "Files");
    EXPECT_EQ(express, dir / "Express");
    auto home = validate_destinations("~/Files", "~/Express");
    // The expected side goes through resolve_path as well, so the test still holds where the home
    // folder is itself reached through a link.
    EXPECT_EQ(home.first, resolve_path(home_folder() / "Files"));
}

// An idle, opened state with usable criteria and no plan. The folders are only named, not created,
// and the remaining members keep their defaults.
ControllerState ready_state(const fs::path& dir) {
    ControllerState state;
    state.regular = path_text(dir / "Files");
    state.express = path_text(dir / "Express");
    state.criteria = Json::parse(R"({"months": 3, "types": ["psd"], "include_uncertain": false,
                                    "express_formats": ["pdf"]})");
    state.opened = true;
    return state;
}

// A plan with the parts that loading needs. Its options deliberately disagree with the criteria of
// ready_state (6 months and "ai" against 3 months and "psd"), so a mix-up between the two sources
// shows in a comparison.
Json a_plan() {
    return Json::parse(R"({"id": "0123456789abcdef0123", "queue": {"files": []},
                           "options": {"months": 6, "types": ["ai"], "include_uncertain": true,
                                       "express_formats": ["png"], "folders": []},
                           "summary": {"regular": 12, "express": 3, "unsupported": 1,
                                       "uncertain": 0}})");
}

// Each block closes one gate and leaves the others open: busy gives Ignore, unusable criteria give
// OpenCriteria, a bad folder gives ShowError, and only a state that passes them all gives Post.
TEST_F(ControllerFiles, SubmitGatesInOrder) {
    using Kind = SubmitDecision::Kind;
    ControllerState state = ready_state(dir);

    state.busy = true;
    // Even "open", which needs no criteria, is dropped while a command is running.
    EXPECT_EQ(gate_submit(state, "open").kind, Kind::Ignore);
    state.busy = false;

    // Criteria that cannot lead to a review are as good as none.
    for (const char* criteria :
         {"null", "{}", R"({"months": 0, "types": []})", R"({"months": 7, "types": ["psd"]})"}) {
        // Works on a copy so that the later blocks still find usable criteria in state. The third
        // row fails for its empty types, since 0 months with a type is accepted when settings are
        // loaded; the fourth has a type and fails for its 7 months.
        ControllerState no_criteria = state;
        no_criteria.criteria = Json::parse(criteria);
        for (const char* command : {"review", "refresh", "test", "run", "retry"}) {
            EXPECT_EQ(gate_submit(no_criteria, command).kind, Kind::OpenCriteria)
                << command << " with " << criteria;
        }
        EXPECT_EQ(gate_submit(no_criteria, "open").kind, Kind::Post) << "open needs no criteria";
        no_criteria.opened = true;
        // The state is opened and idle, so the criteria alone turn the button off. The button and
        // the gate have to agree on what usable criteria are.
        EXPECT_FALSE(button_states(no_criteria).review) << criteria;
    }

    ControllerState no_express = state;
    no_express.express = "";
    // The sentence is the one validate_destinations throws, but here it arrives inside the
    // decision, so the caller has no exception to handle.
    SubmitDecision refused = gate_submit(no_express, "open");
    EXPECT_EQ(refused.kind, Kind::ShowError);
    EXPECT_EQ(refused.error, "Choose both local backup folders.");

    SubmitDecision posted = gate_submit(state, "review");
    // An assertion rather than an expectation, because the command's fields are worth comparing
    // only in a Post.
    ASSERT_EQ(posted.kind, Kind::Post);
    EXPECT_EQ(posted.command.command, "review");
    EXPECT_EQ(posted.command.regular, dir / "Files");
    EXPECT_EQ(posted.command.express, dir / "Express");
    EXPECT_EQ(posted.command.criteria, state.criteria);
    // A log line is set when the gate replaces the requested command, and this one goes through
    // unchanged.
    EXPECT_TRUE(posted.log_line.empty());
}

// A command that reaches the worker with such criteria (the command line, a window of another
// version) is refused before any browser is needed.
TEST_F(ControllerFiles, TheReviewActionRefusesCriteriaNoReviewCouldUse) {
    StopFlag stop;
    BlockingQueue<UiEvent> events;
    // The log function discards its text; what the test watches is the exception and the event
    // queue.
    const WorkerContext context{[](const std::string&) {}, stop, events, {}};
    for (const Json& criteria : {Json(nullptr), Json::object()}) {
        // A new session for each pass, in which nothing has opened a browser, so the null case
        // leaves nothing behind for the empty object.
        WorkerSession session;
        const WorkerCommand command{"review", dir / "Files", dir / "Express", nullptr, criteria};
        try {
            review_action(command, session, context);
            ADD_FAILURE() << "accepted " << criteria.dump();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Choose dates and file types before scanning.");
        }
        // The action ran on this thread and has already thrown, so an event it had put would be in
        // the queue by now and no waiting is needed.
        EXPECT_FALSE(events.try_get()) << "nothing was delivered";
    }
    EXPECT_FALSE(fs::exists(dir / "Files")) << "nothing was touched";
}

// A plan belongs to the regular folder it was made for. The backup commands pass only when
// plan_regular equals the chosen folder; otherwise the gate posts "review" in their place and
// explains the switch in the log line.
TEST_F(ControllerFiles, BackupCommandsWithoutAFittingPlanBecomeAReview) {
    ControllerState state = ready_state(dir);
    const std::string review_first =
        "Review and apply your selection first, then start the backup.";
    for (const char* command : {"test", "run", "retry"}) {
        SubmitDecision no_plan = gate_submit(state, command);
        EXPECT_EQ(no_plan.command.command, "review") << command;
        EXPECT_EQ(no_plan.log_line, review_first);
    }
    state.plan = a_plan();
    // The plan itself is complete, but it was made for Other while the state names Files, so it
    // counts as no plan.
    state.plan_regular = dir / "Other";
    EXPECT_EQ(gate_submit(state, "run").command.command, "review");
    state.plan_regular = dir / "Files";
    SubmitDecision run = gate_submit(state, "run");
    EXPECT_EQ(run.command.command, "run");
    // The plan travels with the command, so the worker runs the selection that was checked here.
    EXPECT_EQ(run.command.plan, state.plan);
    EXPECT_TRUE(run.log_line.empty());
}

// Pause is the exact opposite of the folder choosers: one needs a running command, the other an
// idle window. The reports button depends on the report folder alone and stays enabled while busy.
// The backup actions need an opened session, criteria and a plan together, as the third row shows
// by lacking only the first.
TEST(ButtonStates, FollowTheEnabledStateTable) {
    // Rows are filled by position and nearly all the values are bool, so a member inserted in the
    // middle of ButtonStates would shift the columns without a compile error.
    struct Case {
        const char* name;
        bool opened, criteria, plan, busy, reports;
        ButtonStates expected;  // review_text is checked separately
    } cases[] = {
        // clang-format off
        // name                             opened criteria plan   busy   reports
        //   expected: open, criteria, review, refresh, actions, pause, reports, choosers
        {"first start",                     false, false,   false, false, false,
            {true,  true,  false, false, false, false, false, true,  ""}},
        {"opened without criteria",         true,  false,   false, false, false,
            {false, true,  false, false, false, false, false, true,  ""}},
        {"criteria and plan, not opened",   false, true,    true,  false, false,
            {true,  true,  false, false, false, false, false, true,  ""}},
        {"opened with criteria",            true,  true,    false, false, false,
            {false, true,  true,  true,  false, false, false, true,  ""}},
        {"opened, criteria and plan",       true,  true,    true,  false, true,
            {false, true,  true,  true,  true,  false, true,  true,  ""}},
        {"busy",                            true,  true,    true,  true,  true,
            {false, false, false, false, false, true,  true,  false, ""}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerState state;
        state.opened = c.opened;
        // Only the criteria are taken; the folder passed in has no effect on the row.
        if (c.criteria) state.criteria = ready_state("/d").criteria;
        if (c.plan) state.plan = a_plan();
        state.busy = c.busy;
        // A recorded path is all the row supplies; the test does not create the folder.
        if (c.reports) state.report_folder = "/tmp/reports";
        const ButtonStates b = button_states(state);
        EXPECT_EQ(b.open, c.expected.open);
        EXPECT_EQ(b.criteria, c.expected.criteria);
        EXPECT_EQ(b.review, c.expected.review);
        EXPECT_EQ(b.refresh, c.expected.refresh);
        EXPECT_EQ(b.actions, c.expected.actions);
        EXPECT_EQ(b.pause, c.expected.pause);
        EXPECT_EQ(b.reports, c.expected.reports);
        EXPECT_EQ(b.choosers, c.expected.choosers);
    }
}

// review_ready is decisive: without it the text offers a scan even when a plan exists. With it, a
// plan means the selection can be changed, and no plan means it still has to be confirmed before
// downloads.
TEST(ButtonStates, ReviewButtonTextFollowsTheSessionAndThePlan) {
    ControllerState state;
    EXPECT_EQ(button_states(state).review_text, "3   Scan & review folders/files…");
    state.plan = a_plan();
    EXPECT_EQ(button_states(state).review_text, "3   Scan & review folders/files…");
    state.review_ready = true;
    EXPECT_EQ(button_states(state).review_text, "3   Review / change selection…");
    state.plan = nullptr;
    EXPECT_EQ(button_states(state).review_text, "3   Review selection & enable downloads…");
}

// Null has a sentence of its own. Anything else is described as far as it can be read and never
// throws: the number 3 among the types is left out, while the unknown key "zzz" is shown as it is.
TEST(DescribeCriteria, NamesTheRangeAndTheTypesInTheWindowsOrder) {
    EXPECT_EQ(describe_criteria(nullptr), "Date and file-type criteria have not been set yet.");
    EXPECT_EQ(describe_criteria(Json::parse(R"({"months": 12, "types": ["psd", "ai"]})")),
              "Last year · Source types: Photoshop (PSD / PSB), Illustrator");
    // Saved criteria keep their keys sorted; the line follows the type boxes, unknown keys last.
    EXPECT_EQ(describe_criteria(Json::parse(
                  R"({"months": 0, "types": ["ai", "archive", "audio", "jpg", "zzz", "psd"]})")),
              "Everything · Source types: Photoshop (PSD / PSB), Illustrator, JPEG, Audio, "
              "Archives, zzz");
    // Months as the selection takes them: a whole number written as 6.0 is 6 months, as the
    // plan made from it keeps six months; a value it refuses reads as no range.
    EXPECT_EQ(describe_criteria(Json::parse(R"({"months": 6.0, "types": ["png", 3]})")),
              "Last 6 months · Source types: PNG");
    // Text is not taken as a number, so "6" reads like 0 months, and types that are not a list
    // leave the part after the colon empty.
    EXPECT_EQ(describe_criteria(Json::parse(R"({"months": "6", "types": "png"})")),
              "Everything · Source types: ");
}

TEST_F(ControllerFiles, SettingsRoundTripWithKeysInOrderAndEscapes) {
    ControllerState state = ready_state(dir);
    state.regular = "/home/zoë/Files";
    state.plan = a_plan();
    state.plan_regular = dir / "Files";
    state.saved_options = state.plan["options"];
    save_settings_file(dir / SETTINGS_FILE, state);

    const std::string text = read_text_file(dir / SETTINGS_FILE);
    EXPECT_NE(text.find("\"/home/zo\\u00eb/Files\""), std::string::npos);
    Json saved = parse_json(text);
    std::vector<std::string> keys;
    for (const auto& item : saved.items())
        keys.push_back(item.key());
    // Depends on Json keeping the order in which keys were written; a type that sorts its keys
    // would put active_plan first.
    EXPECT_EQ(keys, (std::vector<std::string>{"regular", "express", "selection_options",
                                              "active_plan", "plan_regular", "criteria"}));

    ControllerState loaded = load_controller_state(dir / SETTINGS_FILE);
    EXPECT_EQ(loaded.regular, state.regular);
    EXPECT_EQ(loaded.express, state.express);
    EXPECT_EQ(loaded.plan, state.plan);
    EXPECT_EQ(loaded.plan_regular, state.plan_regular);
    EXPECT_EQ(loaded.criteria, state.criteria);
    EXPECT_EQ(loaded.saved_options, state.saved_options);
    // These three describe the running program, so they are not restored: a loaded state starts
    // idle, with no browser opened and no review ready.
    EXPECT_FALSE(loaded.busy || loaded.opened || loaded.review_ready);
    // The 12 and the 3 are the regular and express counts in the plan's summary; its unsupported
    // and uncertain counts are not mentioned.
    EXPECT_EQ(initial_selection_line(loaded),
              "Saved selection: 12 regular files, 3 Express projects. Resume uses the same saved "
              "cutoff and filters.");
}

// One settings object is changed step by step and written again before each load, so every block
// builds on the values left by the one before.
TEST_F(ControllerFiles, InvalidPlansAreDroppedAndBadFilesGiveDefaults) {
    const fs::path file = dir / SETTINGS_FILE;
    Json plan = a_plan();
    plan.erase("summary");
    Json settings = {{"regular", "/r"},     {"express", "/e"},      {"selection_options", nullptr},
                     {"active_plan", plan}, {"plan_regular", "/r"}, {"criteria", nullptr}};
    write_text_file(file, dump_settings(settings));
    ControllerState no_summary = load_controller_state(file);
    EXPECT_TRUE(no_summary.plan.is_null());
    // The folder goes together with the plan: "/r" was saved, but it means nothing without the
    // plan it belongs to.
    EXPECT_FALSE(no_summary.plan_regular);
    EXPECT_EQ(initial_selection_line(no_summary),
              "Set criteria first. Then scan to choose folders and include or skip individual "
              "files.");
    // Saved criteria without a plan: nothing is selected yet, as on a first start.
    settings["criteria"] = {{"months", 0}, {"types", {"png"}}};
    write_text_file(file, dump_settings(settings));
    ControllerState criteria_only = load_controller_state(file);
    EXPECT_EQ(criteria_only.criteria, settings["criteria"]);
    EXPECT_EQ(initial_selection_line(criteria_only),
              "Set criteria first. Then scan to choose folders and include or skip individual "
              "files.");
    settings["criteria"] = Json::object();
    write_text_file(file, dump_settings(settings));
    EXPECT_TRUE(load_controller_state(file).criteria.is_null()) << "{} is no criteria";
    // Back to null, so that the next loads have no saved criteria and must look to the plan.
    settings["criteria"] = nullptr;

    settings["active_plan"] = a_plan();
    settings["plan_regular"] = "";
    write_text_file(file, dump_settings(settings));
    // A complete plan is still dropped when the folder it was made for is unknown.
    EXPECT_TRUE(load_controller_state(file).plan.is_null()) << "empty plan_regular";

    settings["plan_regular"] = "/r";
    write_text_file(file, dump_settings(settings));
    ControllerState derived = load_controller_state(file);
    // Only the four criteria keys are taken over; the plan's options also hold "folders", which is
    // part of the selection and not of the criteria.
    EXPECT_EQ(derived.criteria, Json::parse(R"({"months": 6, "types": ["ai"],
        "include_uncertain": true, "express_formats": ["png"]})"))
        << "criteria come from the plan's options when none were saved";

    // Valid JSON of the wrong shapes must not stop the program from starting.
    settings["active_plan"]["summary"] = nullptr;
    settings["criteria"] = Json::parse(R"({"months": "3", "types": "psd"})");
    settings["selection_options"] = "yes";
    write_text_file(file, dump_settings(settings));
    ControllerState odd = load_controller_state(file);
    EXPECT_TRUE(odd.plan.is_null()) << "a summary that is not an object";
    EXPECT_TRUE(odd.saved_options.is_null());
    // The plan's options still hold usable criteria, but the plan was refused in the same load, so
    // they are not used to fill the gap.
    EXPECT_TRUE(odd.criteria.is_null()) << "criteria no review could use";
    EXPECT_EQ(describe_criteria(odd.criteria),
              "Date and file-type criteria have not been set yet.");
    settings["criteria"] = "yes";
    write_text_file(file, dump_settings(settings));
    EXPECT_TRUE(load_controller_state(file).criteria.is_null());

    // Three ways to fail: text that does not parse, valid JSON that is not an object, and an empty
    // file. Each must give the defaults rather than an exception.
    for (const char* bad : {"not json", "[1, 2]", ""}) {
        write_text_file(file, bad);
        ControllerState fallback = load_controller_state(file);
        EXPECT_EQ(fallback.regular, default_regular_folder()) << bad;
        EXPECT_EQ(fallback.express, default_express_folder());
        EXPECT_TRUE(fallback.criteria.is_null());
    }
    EXPECT_EQ(default_regular_folder(),
              path_text(home_folder() / "Documents" / "Adobe Backup" / "Files"));
}

}  // namespace
}  // namespace kestrabel
