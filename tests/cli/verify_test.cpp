// kestrabel-cli verify, run as the user runs it: a separate process on a real destination.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/uuid.h"
#include "store/storage.h"
#include "support/manifest_access.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

// Builds real backups with BackupStore, damages their files or manifest records, then runs verify
// in a separate process and compares its exit code and exact output. The fixture supplies a fresh
// destination and a scratch folder beside it. Stores live in an inner block or a child process, so
// none is open in the test while verify runs. Exit code 0 means that all recorded files match, 1
// that some do not, and 2 that the destination could not be checked. Several tests also compare a
// listing of the destination from before and after, to show that verify writes nothing.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8);

// The exit code stays -1 unless a normal exit supplies one, so it cannot be mistaken for 0, 1 or
// 2.
struct Result {
    int exit_code = -1;
    std::string out, err;
};

// The command passes through a shell, so callers put their own quotes around paths in the
// arguments, and a path containing a single quote would break it. The scratch folder must exist
// already and lie outside the destination, or the output files would show up in the listings.
Result run_cli(const std::string& arguments, const fs::path& scratch) {
    const fs::path out = scratch / "out.txt";
    const fs::path err = scratch / "err.txt";
    const std::string command = std::string("'") + KESTRABEL_CLI + "' " + arguments + " > '" +
                                out.string() + "' 2> '" + err.string() + "'";
    const int status = std::system(command.c_str());
    // The call returns a wait status and not an exit code: exit 1 usually arrives as 256, so it
    // has to be unpacked.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text_file(out), read_text_file(err)};
}

// Every entry under a folder with its modification time, and a file's size and SHA-256.
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string facts = std::to_string(entry.last_write_time().time_since_epoch().count());
        // Folders are recorded by time alone. That still tells something, because adding or
        // removing an entry changes the time of the folder that holds it. The listed folder itself
        // is not among the entries.
        if (entry.is_regular_file()) {
            facts += " " + std::to_string(entry.file_size()) + " " + digest(entry.path());
        }
        out[entry.path().string()] = facts;
    }
    return out;
}

// The destination is only named here and not created, which lets each test decide what is there.
// The temporary folder is declared before the path taken from it, since members are initialised in
// the order of their declaration.
class Verify : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(base / "scratch");
        destination = base / "backup";
    }
    TempFolder temp_{"verify"};
    fs::path base = temp_.path;

    // Follows the route of a real download: the bytes go to a staging file, then the store moves
    // them into place and records them. The name is passed twice, so a record can later be found
    // with asset = 'out.png'. The returned path is where the file ended up, which callers use to
    // delete or overwrite it without the store knowing.
    fs::path install(BackupStore& store, const std::string& name, const std::string& bytes,
                     std::vector<std::string> folders = {}) {
        fs::create_directories(store.state / "staging");
        const fs::path temporary = store.state / "staging" / (random_hex32() + "-" + name);
        write_text_file(temporary, bytes);
        return store.install(temporary, folders, name, "snap", name);
    }
    std::string verify() { return "verify '" + destination.string() + "'"; }

    fs::path destination;
};

TEST_F(Verify, ReportsDeletedAndAlteredFiles) {
    {
        BackupStore store(destination);
        install(store, "good.png", PNG + "good", {"Kunden", "Café"});
        fs::remove(install(store, "deleted.png", PNG + "gone"));
        // One byte changes and the length stays the same, so only the digest can tell the
        // difference.
        write_text_file(install(store, "altered.png", PNG + "abcd"), PNG + "abce");
    }
    const auto before = listing(destination);
    const Result result = run_cli(verify(), base / "scratch");
    EXPECT_EQ(result.exit_code, 1);
    // The order is by path and not by installation: deleted.png was installed first but is
    // reported second.
    EXPECT_EQ(result.out,
              "altered.png: content differs\n"
              "deleted.png: missing\n"
              "Checked 3 files: 1 verified, 2 failed.\n");
    EXPECT_EQ(listing(destination), before);  // nothing written, not even a journal
}

TEST_F(Verify, NamesEveryKindOfFailure) {
    // Holds the same bytes as the recorded out.png. If verify followed the path out of the root,
    // size and digest would match and the file would wrongly pass.
    write_text_file(base / "outside.png", PNG + "out");
    {
        BackupStore store(destination);
        install(store, "big.png", PNG + "big");
        install(store, "out.png", PNG + "out");
        install(store, "dir.png", PNG + "dir");
        install(store, "same.png", PNG + "same");
        fs::remove(install(store, "gone.png", PNG + "same"));
        fs::remove(install(store, "escape.png", PNG + "escape"));
        // Six letters replace three after the same prefix, so the size alone gives this one away.
        write_text_file(store.root / "big.png", PNG + "bigger");
        fs::remove(store.root / "dir.png");
        fs::create_directory(store.root / "dir.png");
        // Cut at the NUL, the path would name another file with the same bytes.
        ASSERT_EQ(sqlite3_exec(ManifestAccess::of(store),
                               "UPDATE downloads SET path = '../outside.png' "
                               "WHERE asset = 'out.png'; "
                               "UPDATE downloads SET path = 'same.png' || char(0) || 'gone.png' "
                               "WHERE asset = 'gone.png'; "
                               "UPDATE downloads SET path = 'x' || char(27) || '[2J.png' "
                               "WHERE asset = 'escape.png'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    const Result result = run_cli(verify(), base / "scratch");
    EXPECT_EQ(result.exit_code, 1);
    // Only same.png passes, which makes 1 of 6. Control characters from the manifest must not
    // reach the terminal as they are: the NUL is printed as a backslash and a zero, and the escape
    // character as the replacement character.
    EXPECT_EQ(result.out,
              "../outside.png: outside the root\n"
              "big.png: size differs\n"
              "dir.png: not a regular file\n"
              "same.png\\0gone.png: not a valid path\n"
              "x\uFFFD[2J.png: missing\n"
              "Checked 6 files: 1 verified, 5 failed.\n");
}

TEST_F(Verify, IntactBackupVerifies) {
    {
        BackupStore store(destination);
        install(store, "a.png", PNG + "a");
        install(store, "b.pdf", "%PDF-1.7", {"Docs"});
    }
    const Result result = run_cli(verify(), base / "scratch");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Checked 2 files: 2 verified, 0 failed.\n");

    // Opened and closed in one statement, this leaves a manifest without records. That is a valid
    // backup of nothing and gives 0, unlike a folder without a manifest, which gives 2.
    BackupStore{base / "empty"};
    const Result empty = run_cli("verify '" + (base / "empty").string() + "'", base / "scratch");
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "Checked 0 files: 0 verified, 0 failed.\n");
}

// A run killed while it wrote the manifest leaves a journal behind; verify still reads the
// records as they were last committed, and still writes nothing.
TEST_F(Verify, AnInterruptedRunsManifestIsStillVerified) {
    {
        BackupStore store(destination);
        install(store, "good.png", PNG + "good");
    }
    const fs::path manifest = destination / STATE_FOLDER / MANIFEST_FILE;
    // The store is closed before the fork and the child opens its own connection, because a SQLite
    // connection must not be carried across a fork.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(manifest.c_str(), &db);
        // A tiny cache makes the changed pages reach the file before the commit.
        sqlite3_exec(db,
                     "PRAGMA cache_size = 1; BEGIN IMMEDIATE; DELETE FROM downloads; "
                     "INSERT INTO downloads VALUES ('a', 'b', 'c', 'nowhere.png', 1, "
                     "zeroblob(100000), 'now');",
                     nullptr, nullptr, nullptr);
        ::_exit(0);  // dies holding the transaction, as a killed run does
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Without a leftover journal the rest would pass without testing anything, so the test stops
    // here.
    ASSERT_TRUE(fs::exists(fs::path(manifest.string() + "-journal")));
    const auto before = listing(destination);
    const Result result = run_cli(verify(), base / "scratch");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Checked 1 files: 1 verified, 0 failed.\n");
    EXPECT_EQ(listing(destination), before);
}

// A manifest in write-ahead-log mode: a read-only open would still create "-wal" and "-shm"
// beside it. Records that live only in the log are read all the same.
TEST_F(Verify, AManifestInWalModeIsReadAndNothingIsWritten) {
    const fs::path manifest = destination / STATE_FOLDER / MANIFEST_FILE;
    const fs::path wal = manifest.string() + "-wal";
    {
        BackupStore store(destination);
        install(store, "a.png", PNG + "a");
        // The mode is stored in the database file, so it still applies when verify opens the
        // manifest later.
        ASSERT_EQ(sqlite3_exec(ManifestAccess::of(store), "PRAGMA journal_mode = WAL", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        fs::remove(install(store, "gone.png", PNG + "gone"));
    }
    ASSERT_FALSE(fs::exists(wal)) << "closing should have emptied the log";
    const auto clean_before = listing(destination);
    Result result = run_cli(verify(), base / "scratch");
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.out, "gone.png: missing\nChecked 2 files: 1 verified, 1 failed.\n");
    EXPECT_EQ(listing(destination), clean_before);

    // A run killed in WAL mode leaves committed records in the log alone.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BackupStore store(destination);
        // Stops SQLite from copying the log into the main file by itself. The child then leaves
        // through _exit, which runs no destructors, so the store is never closed and the log is
        // not emptied either.
        sqlite3_exec(ManifestAccess::of(store), "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr,
                     nullptr);
        install(store, "b.png", PNG + "b", {"Sub"});
        write_text_file(install(store, "c.png", PNG + "c"), PNG + "C");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that failed halfway would leave other records than the ones expected below.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(fs::file_size(wal), 0u);
    const auto live_before = listing(destination);
    result = run_cli(verify(), base / "scratch");
    EXPECT_EQ(result.exit_code, 1) << result.err;
    // Reading the main file alone would give the earlier count of 2. The log adds b.png, which is
    // intact, and c.png, changed without changing its length, which makes 4 with 2 failed.
    EXPECT_EQ(result.out,
              "c.png: content differs\n"
              "gone.png: missing\n"
              "Checked 4 files: 2 verified, 2 failed.\n");
    EXPECT_EQ(listing(destination), live_before);
}

TEST_F(Verify, UnusableDestinations) {
    fs::create_directories(base / "plain");
    fs::create_directories(base / "broken" / ".adobe-backup");
    write_text_file(base / "broken" / ".adobe-backup" / "manifest.sqlite3", "not a database");
    struct Case {
        std::string arguments;
        std::string message_start;
    };
    const Case cases[] = {
        {"verify '" + (base / "plain").string() + "'", "No backup manifest was found in "},
        {"verify '" + (base / "nowhere").string() + "'", "No backup manifest was found in "},
        {"verify '" + (base / "broken").string() + "'", "The backup manifest in "},
        {"verify", "Usage: kestrabel-cli verify DESTINATION"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result result = run_cli(c.arguments, base / "scratch");
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        // Searching backwards from position 0 can only match at the start, so this tests how the
        // message begins and leaves the path after it open.
        EXPECT_EQ(result.err.rfind(c.message_start, 0), 0u) << result.err;
    }
    // Looking for a backup must not create one: opening a store or a database in the usual way
    // could leave a new folder or manifest behind.
    EXPECT_FALSE(fs::exists(base / "plain" / ".adobe-backup"));
    EXPECT_FALSE(fs::exists(base / "nowhere"));
}

}  // namespace
}  // namespace kestrabel
