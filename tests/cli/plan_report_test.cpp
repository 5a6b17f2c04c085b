/*
 * Runs the built kestrabel-cli as a separate process and checks what its plan and report commands
 * print, write and return. The fixture finds the binary through an environment variable, writes
 * JSON inputs into a temporary folder, starts the program there and hands back exit code, stdout
 * and stderr as one value. The tests feed it one small inventory in the oldest form and vary only
 * the options, the clock given by --now or the arguments. Output is compared mostly as exact text
 * or parsed JSON, so a change of wording or key order in the program shows up here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_io.h"
#include "common/uuid.h"
#include "temp_folder.h"

// Handed to posix_spawn below, so the child sees the same environment as the test process.
extern char** environ;

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

// What one run left behind. The code stays -1 when the program could not be started or was ended
// by a signal, so it can't be mistaken for the expected 0, 1 or 2.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// GoogleTest builds a new fixture for each test, so file names need to be unique only within one
// test. The order of members matters: root_ is initialised from temp_.path and must stay declared
// after temp_.
class PlanReport : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binary = std::getenv("KESTRABEL_BINARY_DIR");
        // A fatal failure in SetUp keeps the test body from running. It also returns before the
        // null pointer could reach the fs::path constructor on the next line.
        ASSERT_NE(binary, nullptr) << "KESTRABEL_BINARY_DIR is not set";
        cli_ = fs::path(binary) / "src" / "cli" / "kestrabel-cli";
        ASSERT_TRUE(fs::exists(cli_)) << cli_;
    }
    TempFolder temp_{"cli"};
    fs::path root_ = temp_.path;

    // Takes the arguments by value because argv needs writable char pointers into strings that
    // this call owns. The program path goes in first; after the pointers are collected, args must
    // not grow or change, or they would dangle.
    Outcome run(std::vector<std::string> args) {
        args.insert(args.begin(), cli_.string());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        // The argument array has to end in a null pointer, which is how posix_spawn finds its end.
        argv.push_back(nullptr);
        const std::string out = (root_ / "stdout").string();
        const std::string err = (root_ / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files rather than pipes, so the parent can wait first and read
        // afterwards: with a pipe, a child that filled it would block while the parent waited.
        // O_TRUNC matters because each run in a test reuses the same two files.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        Outcome result;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, and without a child there is nothing to
        // wait for. ADD_FAILURE lets the function still return a value, which the fatal assertions
        // can't do here.
        if (spawned != 0) {
            ADD_FAILURE() << "could not start " << cli_;
            return result;
        }
        int status = 0;
        // The files are complete only once the child has ended, so the wait must come before the
        // reads.
        waitpid(pid, &status, 0);
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_text_file(out);
        result.err = read_text_file(err);
        return result;
    }

    // Returns the path as a string so that a call can stand directly inside an argument list.
    // Writing the same name twice in one test replaces the earlier content.
    std::string file(const std::string& name, const Json& content) {
        const fs::path path = root_ / name;
        write_text_file(path, dump_state(content));
        return path.string();
    }

    // For input that must not go through the JSON writer, such as a document cut off in the
    // middle.
    std::string raw_file(const std::string& name, const std::string& text) {
        write_text_file(root_ / name, text);
        return (root_ / name).string();
    }

    fs::path cli_;
};

// An inventory of the oldest form: no scope, plan, errors or creation time.
Json older_inventory() {
    // The three items differ in what a filter can catch: a.png lies at the top level, b.psd has an
    // empty type and an earlier date, and Poster has no date at all.
    auto item = [](const char* id, const char* name, const char* type, const char* modified,
                   Json folders) {
        return Json{{"id", id},
                    {"name", name},
                    {"type", type},
                    {"modified", modified},
                    {"modified_iso", ""},
                    {"folder", false},
                    {"downloadable", true},
                    {"offset", 0},
                    {"url", "https://assets.adobe.com/x"},
                    {"folders", std::move(folders)}};
    };
    return Json{
        {"version", 1},
        {"snapshot", "0123456789abcdef0123456789abcdef"},
        {"files", Json::array({item("a", "a.png", "PNG", "Mar 12, 2024", Json::array()),
                               item("b", "b.psd", "", "Mar 10, 2024", {"Clients"})})},
        {"unsupported", Json::array({item("p", "Poster", "Adobe Express", "", {"Clients"})})}};
}

TEST_F(PlanReport, PlanPrintsTheSelectionPlanAsAStateDocument) {
    const std::string inventory = file("queue.json", older_inventory());
    // The empty string in the folder list stands for the top level, where a.png lies.
    const std::string options = file("options.json", Json{{"months", 3},
                                                          {"types", {"png", "psd", "express"}},
                                                          {"folders", {"", "Clients"}},
                                                          {"include_uncertain", false},
                                                          {"express_formats", {"png"}}});

    const Outcome first =
        run({"plan", inventory, "--options", options, "--now", "2024-06-12T09:30:00"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    ASSERT_EQ(first.out.rfind("{\n  \"id\": \"", 0), 0u) << first.out;
    ASSERT_EQ(first.out.back(), '\n');
    const Json plan = parse_json(first.out);
    EXPECT_EQ(plan["options"]["cutoff"], "2024-03-12T00:00:00");
    EXPECT_EQ(plan["options"]["folders"], (Json{"", "Clients"}));
    // Three months before June 12 is March 12 at midnight. a.png, dated that very day, still
    // counts as regular; b.psd of March 10 drops out; the undated Poster is counted as uncertain
    // and, with include_uncertain false, not as an Express project.
    EXPECT_EQ(plan["summary"],
              (Json{{"regular", 1}, {"express", 0}, {"unsupported", 0}, {"uncertain", 1}}));
    EXPECT_EQ(plan["queue"]["snapshot"],
              "0123456789abcdef0123456789abcdef-selection-" + plan["id"].get<std::string>());
    // Parsing and dumping again must give the same bytes, with one line feed added for the
    // terminal.
    EXPECT_EQ(first.out, dump_state(plan) + "\n");

    // The same day gives the same plan; another day another identity.
    EXPECT_EQ(run({"plan", inventory, "--options", options, "--now", "2024-06-12T23:59:59"}).out,
              first.out);
    const Outcome later =
        run({"plan", inventory, "--options", options, "--now", "2024-06-13T00:00:00"});
    EXPECT_NE(parse_json(later.out)["id"], plan["id"]);

    // Without options: everything, every folder, and the default formats.
    const Outcome all = run({"plan", inventory});
    ASSERT_EQ(all.code, 0) << all.err;
    const Json everything = parse_json(all.out);
    EXPECT_TRUE(everything["options"]["cutoff"].is_null());
    // With no cutoff a missing date raises no doubt, so Poster moves from uncertain to express.
    EXPECT_EQ(everything["summary"],
              (Json{{"regular", 2}, {"express", 1}, {"unsupported", 0}, {"uncertain", 0}}));
}

// An options file is taken as it is: what it leaves out falls back to no months filter, no
// skips, uncertain dates included and no export formats, never to the inventory's defaults.
TEST_F(PlanReport, PlanTakesTheOptionsFileAsItIs) {
    const std::string inventory = file("queue.json", older_inventory());
    const Outcome png =
        run({"plan", inventory, "--options", file("png.json", Json{{"types", {"png"}}})});
    ASSERT_EQ(png.code, 0) << png.err;
    const Json plan = parse_json(png.out);
    // No folders given, so none is chosen.
    EXPECT_EQ(plan["options"]["folders"], Json::array());
    EXPECT_EQ(plan["options"]["express_formats"], Json::array());
    // a.png has the chosen type, yet the count is zero: an absent folder list leaves out even the
    // top level. An empty plan is still a success with exit code 0.
    EXPECT_EQ(plan["summary"],
              (Json{{"regular", 0}, {"express", 0}, {"unsupported", 0}, {"uncertain", 0}}));

    // Here Poster is selected by type and folder, so the missing format list is an error, whereas
    // the png selection above passes without one.
    const Outcome express =
        run({"plan", inventory, "--options",
             file("express.json", Json{{"types", {"express"}}, {"folders", {"Clients"}}})});
    EXPECT_EQ(express.code, 1);
    EXPECT_EQ(express.err,
              "Select at least one Express export format, or uncheck Adobe Express projects.\n");
}

TEST_F(PlanReport, PlanReadsASavedSelectionQueue) {
    const std::string inventory = file("queue.json", older_inventory());
    const Json first = parse_json(run({"plan", inventory}).out);
    const std::string queue = file("selection.json", first["queue"]);
    const Outcome again = run({"plan", queue});
    ASSERT_EQ(again.code, 0) << again.err;
    // Only the files are compared, because a queue's snapshot carries a plan id of its own.
    EXPECT_EQ(parse_json(again.out)["queue"]["files"], first["queue"]["files"]);
}

TEST_F(PlanReport, ErrorsAndTheirExitCodes) {
    const std::string inventory = file("queue.json", older_inventory());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string err;  // exact text, or empty to check only that there is one
    };
    // Exit code 1 is expected where the command is well formed but the choice is refused or the
    // inventory is absent, and 2 for a faulty command line or unparsable JSON. The input files are
    // written while this table is being built.
    const Case cases[] = {
        {"months not offered",
         {"plan", inventory, "--options", file("seven.json", Json{{"months", 7}})},
         1,
         "Choose Everything, 3 months, 6 months, 1 year, or 2 years.\n"},
        {"express without format",
         {"plan", inventory, "--options",
          file("none.json", Json{{"types", {"express"}},
                                 {"folders", {"Clients"}},
                                 {"express_formats", Json::array()}})},
         1,
         "Select at least one Express export format, or uncheck Adobe Express projects.\n"},
        {"missing inventory", {"plan", (root_ / "absent.json").string()}, 1, ""},
        {"not JSON", {"plan", raw_file("broken.json", "{\"files\": [")}, 2, ""},
        {"bad --now", {"plan", inventory, "--now", "2024-06-12"}, 2, ""},
        {"impossible --now", {"plan", inventory, "--now", "2024-02-30T00:00:00"}, 2, ""},
        {"no inventory", {"plan"}, 2, ""},
        {"unknown flag", {"report", root_.string(), inventory, "--now", "x"}, 2, ""},
        {"an option twice",
         {"plan", inventory, "--now", "2024-06-12T09:30:00", "--now", "2024-06-13T09:30:00"},
         2,
         "--now was given twice; give it once.\nUsage: kestrabel-cli plan INVENTORY [--options "
         "FILE] [--now YYYY-MM-DDTHH:MM:SS]\n"},
        // What was typed is echoed unable to act on the terminal.
        {"an option with terminal controls",
         {"plan", inventory, "--\033]0;t\007"},
         2,
         "Unknown option --\uFFFD]0;t\uFFFD.\nUsage: kestrabel-cli plan INVENTORY [--options "
         "FILE] [--now YYYY-MM-DDTHH:MM:SS]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome result = run(c.args);
        EXPECT_EQ(result.code, c.code);
        // A failed command must leave stdout empty, so a caller that redirects it never takes an
        // error for a plan.
        EXPECT_EQ(result.out, "");
        if (c.err.empty()) {
            EXPECT_NE(result.err, "");
        } else {
            EXPECT_EQ(result.err, c.err);
        }
    }
}

TEST_F(PlanReport, ReportWritesTheFourFilesAndPrintsTheFolder) {
    const std::string inventory = file("queue.json", older_inventory());
    const fs::path destination = root_ / "Backup";
    const Outcome plain = run({"report", destination.string(), inventory});
    ASSERT_EQ(plain.code, 0) << plain.err;
    const fs::path folder = destination / "Inventory Reports" / "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(plain.out, folder.string() + "\n");
    for (const char* name : {"inventory.csv", "folders.csv", "summary.json", "summary.html"}) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
    const Json summary = parse_json(read_text_file(folder / "summary.json"));
    EXPECT_EQ(summary["scope"],
              "Scope not recorded by this older inventory; see starting URL below.");
    EXPECT_EQ(summary["incomplete"], false);
    // Null rather than 0 tells "no selection was given" apart from "nothing matched".
    EXPECT_TRUE(summary["matches"].is_null());
    EXPECT_NE(read_text_file(folder / "summary.html").find("<strong>Scan date:</strong> Unknown"),
              std::string::npos);

    const std::string options = file("options.json", Json{{"types", {"png"}}});
    // The report folder is named after the inventory's snapshot, so this second run writes to the
    // same place and the summary has to be read again.
    const Outcome reviewed =
        run({"report", destination.string(), inventory, "--options", options, "--reviewed"});
    ASSERT_EQ(reviewed.code, 0) << reviewed.err;
    const Json after = parse_json(read_text_file(folder / "summary.json"));
    EXPECT_EQ(after["selection_status"], "Reviewed selection");
    // The match is a.png. The plan command counts 0 regular files for this same options content,
    // since no folder is chosen there, so the two numbers can't stand in for each other.
    EXPECT_EQ(after["matches"], 1);
}

}  // namespace
}  // namespace kestrabel
