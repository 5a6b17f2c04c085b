// Windows file behaviour of the store and the file primitives, against the system's own file
// API (run under Wine here): reserved names, letter case, long paths, names that are taken,
// locks between processes, the state and temporary folders.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/destination_lock.h"
#include "common/errors.h"
#include "common/file_digest.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/system_files.h"
#include "common/uuid.h"
#include "store/storage.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

// The eight signature bytes that open a PNG file. Tests append a different text to each file, so
// that its contents also tell which install wrote it.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8);

// The names in a folder as the system lists them.
std::set<std::string> listed(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(path_text(entry.path().filename()));
    return names;
}

// Puts the named environment variables back as they were, so that no test leaves the next one
// a temporary folder that is gone.
class EnvironmentGuard {
public:
    // Reads names_ and not the parameter, which has been moved from. saved_[i] belongs to
    // names_[i], and an empty optional records that the variable was not set.
    explicit EnvironmentGuard(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& name : names_)
            saved_.push_back(env_text(name));
    }
    ~EnvironmentGuard() {
        for (size_t i = 0; i < names_.size(); ++i) {
            // A variable that was unset has to be removed again; setting it to an empty text would
            // not be the same state.
            if (saved_[i])
                set_env(names_[i], *saved_[i]);
            else
                unset_env(names_[i]);
        }
    }

private:
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> saved_;
};

class WindowsStore : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<BackupStore>(folder.path / "dest");
        fs::create_directories(store->state / "staging");
    }
    fs::path install(const std::string& bytes, const std::vector<std::string>& folders,
                     const std::string& name, const std::string& asset) {
        const fs::path staged = store->state / "staging" / (random_hex32() + "-x");
        write_text_file(staged, bytes);
        return store->install(staged, folders, name, "s", asset);
    }
    // The installed file is where its record says, with its bytes, and the manifest trusts it.
    void expect_intact(const fs::path& installed, const std::string& bytes,
                       const std::string& asset) {
        EXPECT_EQ(read_text_file(installed), bytes);
        EXPECT_TRUE(store->completed("s", asset));
    }

    // Declared before the store, so it is destroyed after it: the store is gone by the time its
    // folder is deleted.
    TempFolder folder{"windows-store"};
    std::unique_ptr<BackupStore> store;
};

TEST_F(WindowsStore, ReservedOddAndNonAsciiNamesInstallAsRealFilesUnderTheirSafeNames) {
    struct Case {
        std::string remote;
        std::string listed;  // as the folder lists it afterwards
    };
    // A device name gets a leading underscore even with an extension, judged by the part before
    // the first dot, as in aux.tar.gz. Trailing dots and spaces are dropped, characters Windows
    // forbids become one underscore each (a:b|c?.png has three), and other Unicode stays as it is.
    const Case cases[] = {
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"COM1", "_COM1"},
        {"lpt9.png", "_lpt9.png"},
        {"aux.tar.gz", "_aux.tar.gz"},
        {"report. ", "report"},
        {"trailing...", "trailing"},
        {"a:b|c?.png", "a_b_c_.png"},
        {"Café ✓ 日本.png", "Café ✓ 日本.png"},
        {"🎨 палитра.psd", "🎨 палитра.psd"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        const std::string asset = "r" + std::to_string(n++);
        // The remote name is part of the contents, so two cases that landed in one file would fail
        // the comparison of bytes.
        const std::string bytes = PNG + c.remote;
        const fs::path installed = install(bytes, {"Reserved"}, c.remote, asset);
        EXPECT_EQ(path_text(installed.filename()), c.listed);
        // The folder is listed as well because a device name can be opened and written without a
        // file ever appearing.
        EXPECT_EQ(listed(installed.parent_path()).count(c.listed), 1u);
        expect_intact(installed, bytes, asset);
    }
    // Ten cases must leave exactly ten entries: none merged with another and nothing extra left
    // beside them.
    EXPECT_EQ(listed(store->root / "Reserved").size(), std::size(cases));
}

TEST_F(WindowsStore, ANameTakenInAnyLetterCaseIsNeverReplaced) {
    // The second install differs from the first in letter case alone, in both folder and file. It
    // joins the existing folder, whose spelling stays, and keeps its own spelling of the file name
    // with " (1)" put before the extension.
    const fs::path first = install(PNG + "first", {"Photos"}, "Holiday.png", "a");
    const fs::path second = install(PNG + "second", {"PHOTOS"}, "holiday.PNG", "b");
    // One folder: Windows compares names without regard to case.
    EXPECT_EQ(listed(store->root).count("Photos"), 1u);
    EXPECT_EQ(listed(store->root).size(), 2u);  // Photos and .adobe-backup
    EXPECT_EQ(path_text(first.filename()), "Holiday.png");
    EXPECT_EQ(path_text(second.filename()), "holiday (1).PNG");
    // Checked after both installs, so that an overwrite by the second would show here.
    expect_intact(first, PNG + "first", "a");
    expect_intact(second, PNG + "second", "b");
}

TEST_F(WindowsStore, AFileOrFolderAlreadyUnderTheNameKeepsIt) {
    // Neither entry was installed by the store, so the file system alone can tell it that the
    // names are taken. A folder blocks a file's name just as a file does.
    write_text_file(store->root / "taken.png", "someone else's");
    fs::create_directory(store->root / "folder.png");
    const fs::path beside_file = install(PNG + "1", {}, "taken.png", "a");
    const fs::path beside_folder = install(PNG + "2", {}, "folder.png", "b");
    EXPECT_EQ(beside_file, store->root / "taken (1).png");
    EXPECT_EQ(beside_folder, store->root / "folder (1).png");
    EXPECT_EQ(read_text_file(store->root / "taken.png"), "someone else's");
    EXPECT_TRUE(fs::is_directory(store->root / "folder.png"));
    expect_intact(beside_file, PNG + "1", "a");
}

TEST_F(WindowsStore, PathsLongerThan260CharactersInstallAndVerify) {
    // The parts alone make 100 + 100 + 100 + 64 = 364 characters, past 260 however short the
    // temporary folder is, while each single name stays below the limit of 255.
    const std::vector<std::string> folders{std::string(100, 'a'), std::string(100, 'b'),
                                           std::string(100, 'c')};
    const std::string name = std::string(60, 'd') + ".png";
    const fs::path installed = install(PNG + "long", folders, name, "long");
    // Stops the test if the path came out shorter, since the checks below would then prove nothing
    // about long paths.
    ASSERT_GT(installed.wstring().size(), 260u);
    expect_intact(installed, PNG + "long", "long");
    // Not listed: this compiler's directory listing of a folder past 260 characters shows the
    // current folder instead. Asked by name, the system finds it.
    EXPECT_TRUE(fs::is_regular_file(installed));
    // Eight signature bytes and the four of "long": 12.
    EXPECT_EQ(fs::file_size(installed), PNG.size() + 4);
}

TEST(WindowsFiles, RenameWithoutReplacingRefusesEveryTakenName) {
    TempFolder folder("windows-rename");
    const fs::path from = folder.path / "new.txt";
    write_text_file(from, "new");
    write_text_file(folder.path / "File.txt", "old");
    fs::create_directory(folder.path / "Folder");
    // One file and one folder, each asked for in its own spelling and in another letter case. A
    // taken name is reported as false, not as an exception.
    for (const char* taken : {"File.txt", "FILE.TXT", "Folder", "folder"}) {
        SCOPED_TRACE(taken);
        EXPECT_EQ(system_files::rename_unless_taken(from, folder.path / taken), false);
        // A refused rename must leave the source in place; the next round and the final rename to
        // free.txt use the same file.
        EXPECT_EQ(read_text_file(from), "new");
    }
    EXPECT_EQ(read_text_file(folder.path / "File.txt"), "old");
    EXPECT_EQ(system_files::rename_unless_taken(from, folder.path / "free.txt"), true);
    EXPECT_EQ(read_text_file(folder.path / "free.txt"), "new");
    EXPECT_FALSE(fs::exists(from));
}

TEST(WindowsFiles, AtomicReplaceAndWritingRefuseWhatIsNotAPlainFile) {
    TempFolder folder("windows-write");
    const fs::path target = folder.path / "queue.json";
    // The first call creates the target, the second has to replace an existing one.
    atomic_replace(target, "first");
    atomic_replace(target, "second");
    EXPECT_EQ(read_text_file(target), "second");
    EXPECT_EQ(listed(folder.path), std::set<std::string>{"queue.json"});  // no temporary left

    append_text_file(folder.path / "log.txt", "one\n");
    append_text_file(folder.path / "log.txt", "two\n");
    EXPECT_EQ(read_text_file(folder.path / "log.txt"), "one\ntwo\n");

    fs::create_directory(folder.path / "a folder");
    try {
        write_text_file(folder.path / "a folder", "x");
        FAIL() << "a folder was written as a file";
    } catch (const FileSystemError& error) {
        // The message has to name the path that could not be written.
        EXPECT_NE(std::string(error.what()).find("a folder"), std::string::npos) << error.what();
    }
    // A failed replace leaves the old text and no temporary file.
    fs::create_directory(folder.path / "blocked.json.tmp");
    write_text_file(folder.path / "blocked.json", "kept");
    // The folder blocked.json.tmp occupies the name beside the target, which is enough to make the
    // replace fail.
    EXPECT_THROW(atomic_replace(folder.path / "blocked.json", "lost"), FileSystemError);
    EXPECT_EQ(read_text_file(folder.path / "blocked.json"), "kept");
}

// The browser renames its download while the reader holds it open, and the driver moves or
// deletes it: the reader must never stand in their way, and what it read is what is installed.
TEST(WindowsFiles, AFileReadAsItGrowsIsStillRenamedMovedAndDeletedByOthers) {
    TempFolder folder("windows-growing");
    const fs::path partial = folder.path / "guid.crdownload";
    std::string bytes;
    GrowingFileDigest reading;
    for (char seed : {'a', 'b', 'c'}) {
        const std::string more(700000, seed);
        append_text_file(partial, more);
        bytes += more;
        reading.follow(partial);
    }
    fs::rename(partial, folder.path / "guid");
    BackupStore store(folder.path / "dest");
    fs::create_directories(store.state / "staging");
    const fs::path staged = store.state / "staging" / (random_hex32() + "-x.bin");
    fs::rename(folder.path / "guid", staged);
    const std::optional<FileDigest> arrived = reading.finish(staged);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->sha256, sha256_hex(bytes));
    const fs::path installed = store.install(staged, arrived, {}, "x.bin", "s", "a");
    EXPECT_EQ(file_facts(installed), arrived->file);
    EXPECT_TRUE(store.completed("s", "a"));  // the record read back against the file

    const fs::path abandoned = folder.path / "other.crdownload";
    append_text_file(abandoned, "partial");
    {
        GrowingFileDigest left;
        left.follow(abandoned);
        EXPECT_NO_THROW(fs::remove(abandoned));
    }
    EXPECT_FALSE(fs::exists(abandoned));
}

TEST(WindowsPaths, ComparedWithoutLetterCaseAndEitherSeparator) {
    EnvironmentGuard guard({"USERPROFILE"});
    EXPECT_TRUE(same_path(L"C:\\Backup\\Fotos", L"c:\\BACKUP\\fotos"));
    // A shared beginning is not enough: Backups is another folder than Backup, and below, Backup2
    // does not lie inside Backup.
    EXPECT_FALSE(same_path(L"C:\\Backup", L"C:\\Backups"));
    EXPECT_TRUE(is_inside(L"C:\\BACKUP\\Fotos\\a.png", L"c:\\backup"));
    EXPECT_FALSE(is_inside(L"C:\\Backup2\\a.png", L"C:\\Backup"));
    EXPECT_EQ(resolve_path(L"C:\\Backup\\").wstring(), L"C:\\Backup");
    EXPECT_EQ(resolve_path(L"C:\\Backup\\sub\\..\\x").wstring(), L"C:\\Backup\\x");

    set_env("USERPROFILE", "C:\\Users\\Zoë");
    // Compared as wide text, because path equality would not notice which separator stands between
    // the parts; the forward slash of the second case must come out as a backslash.
    EXPECT_EQ(expand_user("~\\Backup").wstring(), L"C:\\Users\\Zo\u00EB\\Backup");
    EXPECT_EQ(expand_user("~/Backup").wstring(), L"C:\\Users\\Zo\u00EB\\Backup");
    EXPECT_EQ(path_separators(), "/\\");
}

TEST(WindowsPaths, StateAndTemporaryFoldersFollowTheEnvironment) {
    TempFolder folder("windows-env");
    // Declared after the folder and so destroyed first: TEMP and TMP point elsewhere again before
    // the folder they named is removed.
    EnvironmentGuard guard({"LOCALAPPDATA", "USERPROFILE", "TEMP", "TMP"});
    const fs::path local = folder.path / "Lokale Daten ü";
    set_env("LOCALAPPDATA", path_text(local));
    EXPECT_EQ(state_folder(), local / "Quorvel" / "Kestrabel");
    EXPECT_EQ(env_text("LOCALAPPDATA"), path_text(local));
    unset_env("LOCALAPPDATA");
    // An unset variable reads as no value, not as an empty text; state_folder then falls back to
    // the profile folder, as checked next.
    EXPECT_EQ(env_text("LOCALAPPDATA"), std::nullopt);
    set_env("USERPROFILE", path_text(folder.path));
    EXPECT_EQ(state_folder(), folder.path / "AppData" / "Local" / "Quorvel" / "Kestrabel");

    // The window points TEMP and TMP at a folder of its own; the system's calls must see it.
    const fs::path temp = folder.path / "Temp ü";
    fs::create_directory(temp);
    set_env("TEMP", path_text(temp));
    set_env("TMP", path_text(temp));
    EXPECT_TRUE(same_path(resolve_path(fs::temp_directory_path()), resolve_path(temp)))
        << path_text(fs::temp_directory_path());
    wchar_t system_temp[MAX_PATH + 1];
    // The returned length leaves out the closing NUL, and the path ends in a backslash, which
    // resolve_path removes before the comparison.
    const DWORD length = GetTempPathW(MAX_PATH + 1, system_temp);
    EXPECT_TRUE(
        same_path(resolve_path(fs::path(std::wstring(system_temp, length))), resolve_path(temp)));
}

TEST(WindowsHashing, SystemSha256MatchesKnownDigestsAcrossChunks) {
    // The known digests of the empty text and of "abc" anchor sha256_hex, which then serves as the
    // reference for the file digest below.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempFolder folder("windows-digest");
    std::string bytes;
    // Counts "0,1,2,..." up to at least 3 * 1048576 + 17 = 3145745 bytes, so the file ends a
    // little past three mebibytes. The text keeps changing, so a chunk that is lost, repeated or
    // swapped changes the digest.
    for (int i = 0; bytes.size() < 3 * (1 << 20) + 17; ++i)
        bytes += std::to_string(i) + ",";
    write_text_file(folder.path / "big.bin", bytes);
    EXPECT_EQ(digest(folder.path / "big.bin"), sha256_hex(bytes));
    EXPECT_EQ(random_hex32().size(), 32u);
    EXPECT_NE(random_hex32(), random_hex32());
}

TEST(WindowsClock, TimesFormatFromTheSystemCalendar) {
    // A leap day two seconds before midnight, with a fraction of 250 microseconds that must be
    // padded to six digits as .000250; the local text drops the fraction.
    const SystemTime when = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) +
                            std::chrono::hours(23) + std::chrono::minutes(59) +
                            std::chrono::seconds(58) + std::chrono::microseconds(250);
    EXPECT_EQ(utc_timestamp(when), "2024-02-29T23:59:58.000250+00:00");
    EnvironmentGuard guard({"TZ"});
    set_env("TZ", "UTC");
    // The C runtime keeps the zone it has read until it is told to read TZ again.
    _tzset();
    EXPECT_EQ(local_time_text(when), "2024-02-29 23:59:58");
}

// Runs this test program again with one test selected and the environment given; its exit code.
DWORD run_self(const std::string& filter, const std::string& name, const std::string& value) {
    // The child gets a copy of this process's environment, so the variable is set here just for
    // the start and removed again before any return.
    set_env(name, value);
    // The quotes keep a program path with spaces together as one argument.
    std::wstring command =
        L"\"" + program_file().wstring() + L"\" --gtest_filter=" + path_from_text(filter).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    const BOOL started = CreateProcessW(program_file().c_str(), command.data(), nullptr, nullptr,
                                        FALSE, 0, nullptr, nullptr, &startup, &info);
    unset_env(name);
    // 1000 and 1001 lie outside the 0 and 1 a test program returns. A child still running after
    // the 60 seconds gives neither, but 259 (STILL_ACTIVE), which also fails a comparison with 0.
    if (!started) return 1000;
    WaitForSingleObject(info.hProcess, 60000);
    DWORD code = 1001;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
}

TEST(WindowsLock, AnotherProcessIsRefusedAndToldWhoHoldsTheFolder) {
    TempFolder folder("windows-lock");
    {
        // The inner block ends the life of this lock, so the second probe below finds the folder
        // free.
        DestinationLock held(folder.path, "kestrabel");
        // The holder's line stays readable while locked: the lock covers bytes beyond it.
        // (Windows refuses reads of a locked range, Wine does not: here this shows the line.)
        EXPECT_NE(read_text_file(folder.path / ".adobe-backup" / "run.lock").find("\"kestrabel\""),
                  std::string::npos);
        // 0 means that the probe's expectations held, here that it was refused. A skipped probe
        // exits with 0 too, so the variable names must match those the probe reads.
        EXPECT_EQ(run_self("WindowsLockProbe.*", "KESTRABEL_LOCK_PROBE", path_text(folder.path)),
                  0u);
    }
    // Released with the handle: now the other process takes it.
    EXPECT_EQ(run_self("WindowsLockProbe.*", "KESTRABEL_LOCK_PROBE_FREE", path_text(folder.path)),
              0u);
}

// Runs only inside run_self: expects the folder held by the parent, or free.
TEST(WindowsLockProbe, TriesTheFolder) {
    if (const auto held = env_text("KESTRABEL_LOCK_PROBE")) {
        try {
            DestinationLock lock(path_from_text(*held), "probe");
            FAIL() << "the lock was taken twice";
        } catch (const DestinationInUse& refused) {
            // The name is the one the parent gave its lock. The text stops at "(process" because
            // the number after it differs from run to run.
            EXPECT_NE(std::string(refused.what()).find("is in use by kestrabel (process"),
                      std::string::npos)
                << refused.what();
        }
    } else if (const auto free = env_text("KESTRABEL_LOCK_PROBE_FREE")) {
        // The unnamed lock is released at the end of this statement.
        EXPECT_NO_THROW(DestinationLock(path_from_text(*free), "probe"));
    } else {
        // An ordinary run of the whole program sets neither variable and comes here.
        GTEST_SKIP() << "started by WindowsLock only";
    }
}

}  // namespace
}  // namespace kestrabel
