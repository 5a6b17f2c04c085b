// What kestrabel-cli scan and backup refuse before any browser opens: exit code 2, with the
// sentence saying what to change.
#include <gtest/gtest.h>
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

TEST(ScanBackupUsage, UnusableArgumentsAndFoldersEndWithTwo) {
    TempFolder temp("cli-usage");
    const std::string root = path_text(temp.path);
    const std::string regular = root + "/regular";
    const std::string express = root + "/express";
    std::ofstream(temp.path / "a-file") << "x";
    std::ofstream(temp.path / "list.json") << "[1, 2]";
    fs::create_directory(temp.path / "real-profile");
    fs::create_directory_symlink(temp.path / "real-profile", temp.path / "linked-profile");
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // Damaged files a run would read are refused before any browser opens.
    const std::string damaged = root + "/damaged";
    const std::string halfway = root + "/halfway";
    for (const std::string& folder : {damaged, halfway})
        fs::create_directories(fs::path(folder) / ".adobe-backup");
    write_text_file(fs::path(damaged) / ".adobe-backup" / "queue.json", "[1]");
    write_text_file(fs::path(halfway) / ".adobe-backup" / "scan-in-progress.json",
                    R"({"scan_state": {"pending": [{"folders": 5}]}})");
    std::ofstream(temp.path / "bad-plan.json")
        << R"({"id": 12, "options": {}, "queue": {"snapshot": "s"}})";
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
        const fs::path output = temp.path / ("out-" + std::to_string(index++));
        testing::CliProcess process(KESTRABEL_CLI, c.args, output);
        EXPECT_EQ(process.wait(60s), 2);
        EXPECT_NE(process.output().find(c.said), std::string::npos) << process.output();
        EXPECT_EQ(process.output().find("json.exception"), std::string::npos);
    }
    EXPECT_EQ(read_text_file(fs::path(damaged) / ".adobe-backup" / "queue.json"), "[1]");
    // Nothing was created for a refused run.
    EXPECT_FALSE(fs::exists(regular));
}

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
