// What kestrabel-cli scan and backup refuse before any browser opens: exit code 2, with the
// sentence saying what to change.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "support/cli_process.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the real kestrabel-cli as a child process against arguments, folders and saved files it
// cannot use, and matches its exit code and its words. Each test builds its fixtures in its own
// TempFolder, mostly as a table of cases, and loops over the rows with one process per run.
// Expected sentences are searched for as parts of the whole output, so a row holds just the words
// that identify its refusal. Where a fixture could be overwritten, the test reads it back after
// the runs. Settings that are not arguments reach the program through environment variables, which
// have to be set before the process starts.
TEST(ScanBackupUsage, UnusableArgumentsAndFoldersEndWithTwo) {
    TempFolder temp("cli-usage");
    const std::string root = path_text(temp.path);
    // These two are only paths: neither folder is created here. The check at the end of the test,
    // that the regular folder still does not exist, depends on that.
    const std::string regular = root + "/regular";
    const std::string express = root + "/express";
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on file
    // before a process starts. The JSON list is valid JSON, which makes it fail the test for an
    // object and not the parse.
    std::ofstream(temp.path / "a-file") << "x";
    std::ofstream(temp.path / "list.json") << "[1, 2]";
    fs::create_directory(temp.path / "real-profile");
    // The link leads to a real, existing folder, so the refusal can only come from its being a
    // link and not from a missing target.
    fs::create_directory_symlink(temp.path / "real-profile", temp.path / "linked-profile");
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // Damaged files a run would read are refused before any browser opens.
    const std::string damaged = root + "/damaged";
    // This folder gets a checkpoint that parses and has the expected outer shape, but holds a
    // number where a list of texts belongs. The fault sits in the first element of the list, and
    // the message calls it entry 1: entries are counted from one.
    const std::string halfway = root + "/halfway";
    for (const std::string& folder : {damaged, halfway})
        fs::create_directories(fs::path(folder) / ".adobe-backup");
    write_text_file(fs::path(damaged) / ".adobe-backup" / "queue.json", "[1]");
    write_text_file(fs::path(halfway) / ".adobe-backup" / "scan-in-progress.json",
                    R"({"scan_state": {"pending": [{"folders": 5}]}})");
    // Unlike the list file, this plan is a JSON object, so it passes that first test and reaches
    // the one on its fields, where the numeric id is refused.
    std::ofstream(temp.path / "bad-plan.json")
        << R"({"id": 12, "options": {}, "queue": {"snapshot": "s"}})";
    // Folder pairs are compared as paths, since the regular folder does not exist: the same path
    // with a trailing slash counts as the same folder, and a subfolder counts as nested. A row
    // that is about a later argument gives usable values for the earlier ones, so that no other
    // refusal comes first.
    const Case cases[] = {
        {{"scan"}, "Choose the regular files folder with --regular."},
        {{"backup", "--regular", regular}, "Choose the Express exports folder with --express."},
        {{"scan", "--regular", regular, "--express", express}, "Unknown argument --express."},
        {{"scan", "--regular", "relative/folder"},
         "Choose a full local folder path for --regular."},
        {{"scan", "--regular", root + "/a-file"}, "is not a folder; choose a folder"},
        {{"backup", "--regular", regular, "--express", regular + "/"},
         "Regular files and Express exports need different folders."},
        {{"backup", "--regular", regular, "--express", regular + "/Express"},
         "Regular files and Express exports need separate folders: choose two folders that "
         "are not inside each other."},
        {{"backup", "--regular", regular, "--express", express, "--test", "--retry"},
         "Give --test or --retry, not both."},
        {{"backup", "--regular", regular, "--express", express, "--options", root + "/list.json"},
         "The options file must hold a JSON object."},
        {{"backup", "--regular", regular, "--express", express, "--plan", root + "/list.json"},
         "The plan file must hold a JSON object."},
        {{"scan", "--regular", regular, "--sign-in-timeout", "soon"},
         "--sign-in-timeout takes a number of seconds"},
        {{"scan", "--regular", regular, "--profile", root + "/linked-profile"},
         "is a link; choose a real folder."},
        {{"scan", "--regular", regular, "--regular", express},
         "--regular was given twice; give it once."},
        {{"backup", "--regular", regular, "--express", express, "--test", "--test"},
         "--test was given twice; give it once."},
        // Damaged files the run would read.
        {{"backup", "--regular", damaged, "--express", express},
         "The saved inventory " + damaged +
             "/.adobe-backup/queue.json cannot be read: it is not a JSON object. Run the "
             "command again with --refresh"},
        {{"scan", "--regular", halfway},
         "The saved scan checkpoint " + halfway +
             "/.adobe-backup/scan-in-progress.json cannot be read: “folders” of entry 1 in "
             "“pending” is not a list of texts."},
        {{"backup", "--regular", regular, "--express", express, "--plan", root + "/bad-plan.json"},
         "The plan file " + root + "/bad-plan.json cannot be used: its “id” is not a text."},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        // The counter gives each run its own output path, out-0, out-1 and so on, so one row
        // cannot be matched against the words of another.
        const fs::path output = temp.path / ("out-" + std::to_string(index++));
        testing::CliProcess process(KESTRABEL_CLI, c.args, output);
        EXPECT_EQ(process.wait(60s), 2);
        EXPECT_NE(process.output().find(c.said), std::string::npos) << process.output();
        // The JSON library starts its own exception texts with this marker. Finding it would mean
        // that a raw library message reached the user beside or instead of the plain sentence.
        EXPECT_EQ(process.output().find("json.exception"), std::string::npos);
    }
    EXPECT_EQ(read_text_file(fs::path(damaged) / ".adobe-backup" / "queue.json"), "[1]");
    // Nothing was created for a refused run.
    EXPECT_FALSE(fs::exists(regular));
}

// plan and report read the inventory they are given as scan and backup read the saved one:
// whatever one refuses, all refuse, with exit 2 and the same sentence.
TEST(ScanBackupUsage, EveryCommandRefusesADamagedInventoryInTheSameWords) {
    TempFolder temp("cli-inventory");
    const std::string item_a = R"({"id": "a", "name": "a.png", "folders": []})";
    const std::string item_b = R"({"id": "b", "name": "b.png", "folders": ["Docs"]})";
    // Joins raw text and not JSON values, so a row can insert entries that break the rules. The
    // extra part lands right after the unsupported list and must therefore begin with a comma:
    // passing `, "scan_scope": "All types"` ends the text with `"unsupported": [], "scan_scope":
    // "All types"}`.
    const auto inventory = [&](const std::string& files, const std::string& more = "") {
        return R"({"version": 1, "snapshot": "0123456789abcdef0123456789abcdef", "files": [)" +
               files + R"(], "unsupported": [])" + more + "}";
    };
    // Each row pairs a file's text with the reason expected for it. In the row with a, b and a
    // again, the repeated id is not next to its twin, so comparing neighbours would miss it; the
    // message has to name both, entry 3 and entry 1. Several rows have no version and must still
    // be refused for the field they are about.
    const std::pair<std::string, std::string> cases[] = {
        {"[1, 2]", "it is not a JSON object"},
        {R"({"files": [)", "it is not valid JSON"},
        {R"({"snapshot": "s", "files": {}, "unsupported": []})",
         "“files” is not a list of objects"},
        {inventory(item_a + R"(, {"name": "c.png"})"), "“id” of entry 2 in “files” is missing"},
        {inventory(R"({"id": "", "name": "c.png"})"), "“id” of entry 1 in “files” is empty"},
        {inventory(item_a + ", " + item_b + ", " + item_a),
         "“id” of entry 3 in “files” repeats that of entry 1 in “files”"},
        {R"({"files": [], "unsupported": []})", "“snapshot” is missing"},
        {R"({"snapshot": "", "files": [], "unsupported": []})", "“snapshot” is empty"},
        {R"({"snapshot": 12, "files": [], "unsupported": []})", "“snapshot” is not a text"},
        {R"({"snapshot": "s", "files": []})", "“unsupported” is missing"},
        {inventory(R"({"id": "a", "name": 5})"), "“name” of entry 1 in “files” is not a text"},
        {inventory(R"({"id": "a", "name": "a", "folders": "Docs"})"),
         "“folders” of entry 1 in “files” is not a list of texts"},
        {inventory(item_a, R"(, "scan_scope": "All types")"), "“scan_scope” is not an object"},
        {inventory(item_a, R"(, "scan_errors": [{"error": 3}])"),
         "“error” of entry 1 in “scan_errors” is not a text"},
    };
    const std::string express = path_text(temp.path / "express");
    const std::string reports = path_text(temp.path / "reports");
    int index = 0;
    for (const auto& [text, problem] : cases) {
        SCOPED_TRACE(text);
        // A fresh folder for each row keeps records written for one inventory from influencing the
        // next.
        const fs::path regular = temp.path / ("regular-" + std::to_string(index++));
        const fs::path saved = regular / ".adobe-backup" / "queue.json";
        fs::create_directories(saved.parent_path());
        write_text_file(saved, text);
        // The full stop is part of the match, so the reason has to end where the row says it does.
        const std::string sentence =
            "The saved inventory " + path_text(saved) + " cannot be read: " + problem + ".";
        // The first two commands find the inventory through the regular folder, the last two are
        // handed its path. All four point at the same file, which is why a single sentence, path
        // included, fits them all.
        const std::vector<std::string> commands[] = {
            {"scan", "--regular", path_text(regular)},
            {"backup", "--regular", path_text(regular), "--express", express},
            {"plan", path_text(saved)},
            {"report", reports, path_text(saved)},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0]);
            testing::CliProcess process(KESTRABEL_CLI, args, temp.path / "out");
            EXPECT_EQ(process.wait(60s), 2);
            EXPECT_NE(process.output().find(sentence), std::string::npos) << process.output();
        }
        // Checked after all four commands, so a command that repaired, replaced or emptied the
        // inventory would be noticed here.
        EXPECT_EQ(read_text_file(saved), text);
    }
    // The same inventory without its fault serves both commands that need no browser.
    const fs::path good = temp.path / "good.json";
    // The control case: the same helper and items with distinct ids, a and b, now give exit 0.
    // Without it, a helper that built bad text would let the refusals above pass for the wrong
    // reason.
    write_text_file(good, inventory(item_a + ", " + item_b));
    // The element type is written out because a range-for cannot deduce a type from nested bare
    // braces.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"plan", path_text(good)},
          std::vector<std::string>{"report", reports, path_text(good)}}) {
        SCOPED_TRACE(args[0]);
        testing::CliProcess process(KESTRABEL_CLI, args, temp.path / "out");
        EXPECT_EQ(process.wait(60s), 0) << process.output();
    }
}

// Folders, locks, the temporary folder and manifests a run cannot use are refused before
// anything opens, with exit 2 and what to do: never as a pause that the same command would
// only repeat.
TEST(ScanBackupUsage, FoldersLocksAndManifestsThatCannotBeUsedEndWithTwo) {
    TempFolder temp("cli-unusable");
    // A run that got past its checks would find no browser here, and pause.
    set_env("KESTRABEL_BROWSER", "/bin/false");
    // Programs that follow the XDG convention keep per-user state under this folder, so the runs
    // are pointed into the fixture and away from the home of whoever runs the tests.
    set_env("XDG_STATE_HOME", path_text(temp.path / "state"));
    const auto folder = [&](const std::string& name) {
        fs::create_directories(temp.path / name);
        return path_text(temp.path / name);
    };
    const std::string good = folder("good"), express = folder("express");
    const std::string filed = folder("filed");
    // A plain file sits where the records folder belongs. Its text is compared at the end, since
    // clearing the way by deleting it would lose user data.
    write_text_file(temp.path / "filed" / ".adobe-backup", "mine");
    const std::string linked = folder("linked");
    fs::create_directories(temp.path / "linked" / ".adobe-backup");
    write_text_file(temp.path / "precious.txt", "keep me");
    // The lock file's name is a link to a user's file. Opening it for writing through the link
    // could empty the target, so the target's text is compared at the end.
    fs::create_symlink(temp.path / "precious.txt",
                       temp.path / "linked" / ".adobe-backup" / "run.lock");
    const std::string foldered = folder("foldered");
    fs::create_directories(temp.path / "foldered" / ".adobe-backup" / "run.lock");
    const std::string broken = folder("broken");
    fs::create_directories(temp.path / "broken" / ".adobe-backup");
    const fs::path manifest = temp.path / "broken" / ".adobe-backup" / "manifest.sqlite3";
    std::string noise;
    // Repeatable bytes that are no database: the sequence starts 17, 148, 23. As 131 is odd, it
    // passes through all 256 values before repeating, 16 times in 4096 bytes. The first byte
    // already differs from the "S" that opens a SQLite file.
    for (int i = 0; i < 4096; ++i)
        noise += static_cast<char>((i * 131 + 17) % 256);
    write_text_file(manifest, noise);
    const std::string notes = folder("notes");
    write_text_file(temp.path / "notes" / "letter.txt", "Dear");
    // One name of 90 characters is allowed, so the folder can be created and exists. What is wrong
    // with it is the length of the whole path.
    const std::string long_tmp = folder(std::string(90, 't'));
    const std::string missing_tmp = path_text(temp.path / "no-such-folder");
    const std::string read_only = folder("read-only");
    // Root ignores permission bits, so a read-only mount is what stops root from writing. The user
    // id is tested first, so other users never attempt the mount, and where it fails, as it can in
    // a container, the row that needs it is left out.
    const bool mounted = ::geteuid() == 0 && ::mount("kestrabel-test", read_only.c_str(), "tmpfs",
                                                     MS_RDONLY, "size=1m") == 0;
    struct Case {
        std::vector<std::string> args;
        // Every fragment must appear in the output. Splitting the sentence leaves out parts that
        // vary, such as the system's own error text in the middle.
        std::vector<std::string> said;
        std::string tmpdir;  // empty: as it is
    };
    const std::string in_use = "The backup folder ";
    // A vector and not an array, because one more row may be added below. The damaged manifest is
    // given once as the regular folder and once as the Express folder, so both have to be
    // examined.
    std::vector<Case> cases = {
        {{"backup", "--regular", filed, "--express", express},
         {in_use + filed + " cannot be used: " + filed +
          "/.adobe-backup, where Kestrabel keeps its records, is not a folder. Move it out of "
          "the way or choose another folder"},
         ""},
        {{"scan", "--regular", linked},
         {"Refusing to use " + linked +
          "/.adobe-backup/run.lock: it is a link or not a plain file. Remove it, then try again."},
         ""},
        {{"scan", "--regular", foldered},
         {"Refusing to use " + foldered +
          "/.adobe-backup/run.lock: it is a link or not a plain file. Remove it, then try again."},
         ""},
        {{"backup", "--regular", broken, "--express", express},
         {"The backup manifest " + path_text(manifest) +
          " cannot be used: it is not a SQLite database. Put back a good copy of it"},
         ""},
        {{"backup", "--regular", good, "--express", broken},
         {"The backup manifest " + path_text(manifest) + " cannot be used"},
         ""},
        {{"scan", "--regular", good},
         {"The temporary folder " + long_tmp + " has too long a path for the browser",
          "Set TMPDIR"},
         long_tmp},
        {{"scan", "--regular", good},
         {"The temporary folder " + missing_tmp + " (TMPDIR) cannot be used: ",
          "Set TMPDIR to a folder that exists"},
         missing_tmp},
        {{"scan", "--regular", good, "--profile", notes},
         {"The browser profile folder " + notes +
          " holds other files and is no browser profile; choose an empty or new folder"},
         ""},
    };
    if (mounted) {
        cases.push_back({{"scan", "--regular", read_only},
                         {in_use + read_only + " cannot be used: ", "Read-only file system",
                          "Choose a folder you can write to"},
                         ""});
    }
    // Kept as an optional so that a variable that was not set can be unset again, which differs
    // from setting it to an empty text.
    const std::optional<std::string> tmpdir = env_text("TMPDIR");
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said.front());
        if (!c.tmpdir.empty()) set_env("TMPDIR", c.tmpdir);
        const fs::path output = temp.path / ("out-" + std::to_string(index++));
        testing::CliProcess process(KESTRABEL_CLI, c.args, output);
        const int code = process.wait(60s);
        // Put back after the process has ended and before the checks, so the next row and the
        // test's own code see the original value even if a check fails.
        if (tmpdir)
            set_env("TMPDIR", *tmpdir);
        else
            unset_env("TMPDIR");
        EXPECT_EQ(code, 2);
        for (const auto& words : c.said)
            EXPECT_NE(process.output().find(words), std::string::npos) << process.output();
        // These words belong to a paused run or to a raw library error: "filesystem error" is how
        // the standard library's exception text commonly begins. Exit code 2 alone would not show
        // that the user was told the right thing.
        for (const char* never :
             {"Paused", "filesystem error", "resumes", "Both phases", "Mend that"})
            EXPECT_EQ(process.output().find(never), std::string::npos) << process.output();
    }
    // A mount outlives the process that made it, and its folder cannot be deleted while mounted.
    // The checks in the loop are EXPECTs, which carry on after a failure, so this line is still
    // reached.
    if (mounted) ::umount(read_only.c_str());
    unset_env("KESTRABEL_BROWSER");
    unset_env("XDG_STATE_HOME");
    EXPECT_EQ(read_text_file(temp.path / "precious.txt"), "keep me");
    EXPECT_EQ(read_text_file(manifest), noise);
    EXPECT_EQ(read_text_file(temp.path / "filed" / ".adobe-backup"), "mine");
    EXPECT_EQ(read_text_file(temp.path / "notes" / "letter.txt"), "Dear");
    // The default-made iterator marks the end, so this counts the entries: just the letter, with
    // no profile files added beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path / "notes"), {}), 1);
}

// Root could write to this folder whoever owns it, so the refusal must come from comparing the
// owner and not from a failed write. The change of owner is an ASSERT because, without it, the
// folder would belong to the user running the test and the case would mean nothing.
TEST(ScanBackupUsage, AKeptProfileFolderIsRefusedWhenItIsAnotherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder another user owns";
    TempFolder temp("cli-owner");
    const fs::path foreign = temp.path / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    testing::CliProcess process(
        KESTRABEL_CLI,
        {"scan", "--regular", path_text(temp.path / "regular"), "--profile", path_text(foreign)},
        temp.path / "out");
    EXPECT_EQ(process.wait(60s), 2);
    EXPECT_NE(process.output().find("is not a folder of yours"), std::string::npos);
}

}  // namespace
}  // namespace kestrabel
