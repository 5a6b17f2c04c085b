/*
 * Checks the storage code against real files and real SQLite manifests: first the helpers for
 * names, content and digests, then the store as a whole. Most store tests write bytes into the
 * staging folder, install them under the root, and then ask the store about the item or read the
 * manifest's tables through its own connection. The tests share no state, because the fixture
 * hands each one a fresh temporary folder, with an open store inside it where the test needs one.
 * Damage such as changed bytes, planted links, edited rows or folders swapped for links is done
 * between two calls, so what is tested is how the next call judges what it finds on disk.
 */
#include "store/storage.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/file_digest.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "support/manifest_access.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The eight signature bytes are enough to pass for a .png, so tests append short texts to get
// distinct contents that still install, such as PNG + "one" with 11 bytes.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8);
const std::string JPEG = "\xFF\xD8\xFF\xE0";

// The count is of pieces, not bytes: repeat("é", 100) is 100 characters but 200 bytes, a
// difference the length cases below depend on.
std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

TEST(SafeName, Cases) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // With ".psd" added this is 204 characters. The suffix is kept and takes 4 of the 150 allowed,
    // so 146 of the x's stay.
    const std::string x200 = repeat("x", 200);
    const std::string y300 = repeat("y", 300);
    // 145 x's and the five characters of "ä.psd" make 150 characters but 151 bytes, because "ä"
    // takes two. It comes back whole, which shows that this limit counts characters.
    const std::string exactly150 = repeat("x", 145) + "ä.psd";
    // A long suffix is itself cut to 20 characters. "a." with 300 y's has the suffix "." and 300
    // y's, which becomes "." and 19 y's; the other 130 characters go to the stem, "a." and 128
    // y's. The same y's after a single leading dot are no suffix, so that name is simply cut at
    // 150.
    const Case cases[] = {
        {"", "untitled"},
        {"   ", "untitled"},
        {"...", "untitled"},
        {"..", "untitled"},
        {"a/b:c", "a_b_c"},
        {"<>|?*\"\\", "_______"},
        {"report. ", "report"},
        {"tab\there", "tab_here"},
        {"line\nbreak\x1f", "line_break_"},
        {" leading", "leading"},
        {"\xC2\xA0no-break\xE3\x80\x80", "no-break"},  // Unicode white space at both ends
        {"con", "_con"},
        {"LPT1.txt", "_LPT1.txt"},
        {"aux.tar.gz", "_aux.tar.gz"},
        {"com1 ", "_com1"},
        {"Nul.", "_Nul"},
        {"COM0", "COM0"},
        {"console.txt", "console.txt"},
        {"lpt10", "lpt10"},
        // No cloud name becomes a state folder, whatever its case.
        {".adobe-backup", "_.adobe-backup"},
        {".ADOBE-Backup", "_.ADOBE-Backup"},
        {" .adobe-backup. ", "_.adobe-backup"},
        {".adobe-backups", ".adobe-backups"},
        {"Café ✓.png", "Café ✓.png"},
        {x200 + ".psd", repeat("x", 146) + ".psd"},
        {exactly150, exactly150},
        {"a." + y300, "a." + repeat("y", 128) + "." + repeat("y", 19)},
        {"." + y300, "." + repeat("y", 149)},
        // Multi-byte names are cut by characters, never inside a UTF-8 sequence.
        {repeat("é", 100) + ".psd", repeat("é", 100) + ".psd"},
        // A cut never leaves a space or dot at the end, which Windows would drop.
        {repeat("x", 149) + " " + repeat("y", 10), repeat("x", 149)},
        {repeat("x", 145) + "." + repeat("y", 10) + ".psd",
         repeat("x", 145) + "..psd"},  // inside: fine
        // And what the file system takes, 255 bytes here, wins: 240 leave room for numbering.
        {repeat("日", 160), repeat("日", 80)},
        {repeat("🎨", 140) + ".photoshop-document", repeat("🎨", 55) + ".photoshop-document"},
        {repeat("é", 200) + "." + repeat("ü", 30), repeat("é", 100) + "." + repeat("ü", 19)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string result = safe_name(c.input);
        EXPECT_EQ(result, c.expected);
        EXPECT_LE(utf8_length(result), 150u);
        // The byte limit bites where characters are wide. 80 signs of three bytes fill the 240
        // exactly. With ".photoshop-document" (19 bytes), 55 signs of four bytes give 220 + 19 =
        // 239, and one more would make 243. For the last case the suffix takes 1 + 38 bytes, which
        // leaves room for 100 two-byte letters and a total of 239.
        EXPECT_LE(result.size(), 240u);
        EXPECT_EQ(utf8_encode(utf8_decode(result)), result);  // still valid UTF-8
    }
}

// The last dot separates the two parts, except that a dot at the very start opens no suffix:
// ".hidden" is all stem, while "..x.y" still splits before "y". In each case stem and suffix
// joined give the name back, which numbering a name such as "a (1).png" needs.
TEST(NameParts, SuffixAndStem) {
    struct Case {
        std::string name, suffix, stem;
    };
    const Case cases[] = {
        {".hidden", "", ".hidden"}, {"archive.tar.gz", ".gz", "archive.tar"},
        {"notes", "", "notes"},     {"photo.PNG", ".PNG", "photo"},
        {"..x.y", ".y", "..x"},     {"Café.日本", ".日本", "Café"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(name_suffix(c.name), c.suffix);
        EXPECT_EQ(name_stem(c.name), c.stem);
    }
}

class StoreFiles : public ::testing::Test {
protected:
    TempFolder temp_{"store"};
    // Initialised from temp_, so it must stay declared after it: members are built in the order of
    // their declaration.
    fs::path base = temp_.path;
    // The name may hold folders, which are made on the way. The returned path can be passed
    // straight to the function under test.
    fs::path file(const std::string& name, std::string_view bytes) {
        fs::path path = base / path_from_text(name);
        fs::create_directories(path.parent_path());
        write_text_file(path, bytes);
        return path;
    }
};

using ValidateFile = StoreFiles;

TEST_F(ValidateFile, Cases) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: passes
    };
    // The order of the checks shows in the results: an empty file comes first, then a web page,
    // then the signature for the suffix. So "page.png" with HTML inside is reported as a web page
    // and not as a mismatch. A suffix without a known signature, such as .ai, passes with other
    // bytes. The Photoshop strings carry a length of 6 because they hold a zero byte, at which a
    // plain literal would end; the byte after it is 1 for .psd and 2 for .psb.
    const Case cases[] = {
        {"empty.bin", "", "Adobe returned an empty file."},
        {"page.zip", "\n  <!DOCTYPE HTML><html>", "Adobe returned a web page instead of a file."},
        {"page.png", "<html><body>", "Adobe returned a web page instead of a file."},
        {"photo.PNG", JPEG, "The downloaded bytes do not match .PNG."},
        {"photo.png", PNG + "rest", ""},
        {"photo.jpeg", JPEG, ""},
        {"photo.JPG", PNG, "The downloaded bytes do not match .JPG."},
        {"big.psd", std::string("8BPS\0\2", 6), "The downloaded bytes do not match .psd."},
        {"big.psb", std::string("8BPS\0\1", 6), "The downloaded bytes do not match .psb."},
        {"doc.psd", std::string("8BPS\0\1", 6) + "...", ""},
        {"doc.psb", std::string("8BPS\0\2", 6), ""},
        {"short.pdf", "%PD", "The downloaded bytes do not match .pdf."},
        {"doc.pdf", "%PDF-1.7", ""},
        {"any.zip", "PK\3\4", ""},
        {"any.ai", "anything that is not a page", ""},
        {"noext", " <htm", ""},
        // Only the first 512 bytes count.
        {"late.png", PNG + repeat(" ", 600) + "<html>", ""},
        {"late.zip", repeat(" ", 512) + "<html>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = file(c.name, c.bytes);
        if (c.error.empty()) {
            EXPECT_NO_THROW(validate_file(path));
        } else {
            try {
                validate_file(path);
                // Reached only when nothing was thrown. It records the failure and goes on, so the
                // remaining cases are still tried.
                ADD_FAILURE() << "accepted";
            } catch (const ValidationError& error) {
                EXPECT_EQ(std::string(error.what()), c.error);
            }
        }
    }
    // A file that cannot be read is a different kind of error from one whose content is refused,
    // so callers can tell a disk problem from a bad download.
    EXPECT_THROW(validate_file(base / "missing.png"), FileSystemError);
}

using Digest = StoreFiles;

TEST_F(Digest, MatchesSha256AcrossChunks) {
    // Published SHA-256 values of the empty input and of "abc" pin the algorithm itself; the large
    // file below is only compared with the in-memory function, which could share a mistake.
    EXPECT_EQ(digest(file("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest(file("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string big;
    // The loop stops at the first length of at least 2,621,443 bytes (5 times 2 to the 19th, plus
    // 3), so the last chunk is a partial one. The growing numbers keep the chunks different from
    // each other, so a chunk skipped, read twice or taken out of order would change the digest.
    for (size_t i = 0; big.size() < (5u << 19) + 3; ++i)
        big += std::to_string(i * 7919) + ",";
    EXPECT_EQ(digest(file("big", big)), sha256_hex(big));  // 2.5 MiB and a bit: three chunks
    EXPECT_THROW(digest(base / "missing"), FileSystemError);
}

// ---- BackupStore ---------------------------------------------------------------------

std::string query_text(sqlite3* db, const std::string& sql) {
    // Flattens the whole result, columns and rows alike, into one text joined by "|", with NULL
    // spelled out, so that a test can compare it with a single string. It also serves to run
    // statements that return nothing, several in one call if needed, and fails the test if SQLite
    // refuses one.
    std::string out;
    // Captures nothing, since sqlite3_exec takes a plain C function pointer; the text to fill
    // therefore travels through the void pointer.
    auto collect = [](void* target, int columns, char** values, char**) {
        auto& text = *static_cast<std::string*>(target);
        for (int i = 0; i < columns; ++i) {
            if (!text.empty()) text += "|";
            text += values[i] ? values[i] : "NULL";
        }
        // Any other value would make sqlite3_exec stop after this row and report SQLITE_ABORT.
        return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &out, nullptr), SQLITE_OK) << sql;
    return out;
}

// Adds an open store in base/dest to the temporary folder. Tests that need a destination prepared
// by hand, or the store's very first opening under special conditions, use StoreFiles directly
// instead.
class Store : public StoreFiles {
protected:
    void SetUp() override {
        StoreFiles::SetUp();
        store = std::make_unique<BackupStore>(base / "dest");
        // staged() writes its file without making folders, so the staging folder has to exist
        // before the first call.
        fs::create_directories(store->state / "staging");
    }
    void TearDown() override {
        // Closes the manifest before the base fixture is torn down, so no connection is open on
        // files that are about to go.
        store.reset();
        StoreFiles::TearDown();
    }
    // Puts bytes where a finished download would lie, ready to be installed. The random prefix
    // lets one name be staged many times, and safe_name makes a cloud name such as "b?.png" usable
    // for the staging file as well.
    fs::path staged(std::string_view bytes, const std::string& name = "x.png") {
        fs::path path = store->state / "staging" / (random_hex32() + "-" + safe_name(name));
        write_text_file(path, bytes);
        return path;
    }
    // Mind the order of the last two arguments: here the asset comes before the snapshot, so that
    // tests can leave out the snapshot, while the store's own install takes the snapshot first.
    // Both are strings, so the compiler would not notice a swap.
    fs::path install(std::string_view bytes, std::vector<std::string> folders, std::string name,
                     std::string asset = "asset", std::string snapshot = "snap") {
        return store->install(staged(bytes, name), folders, name, snapshot, asset);
    }
    std::unique_ptr<BackupStore> store;
};

TEST_F(Store, OpeningCreatesTablesWithTheirColumnOrderAndKeepsDurableDefaults) {
    EXPECT_EQ(store->root, base / "dest");
    EXPECT_EQ(store->state, base / "dest" / ".adobe-backup");
    EXPECT_TRUE(fs::is_regular_file(store->state / "manifest.sqlite3"));
    // Each column is written as name:type:notnull:pk. "account:TEXT:1:1" is a NOT NULL text that
    // comes first in the primary key, and "modified:TEXT:0:0" may be NULL and is in no key. The
    // string also fixes the order of the columns, on which an INSERT without a column list
    // depends.
    EXPECT_EQ(query_text(ManifestAccess::of(*store),
                         "SELECT group_concat(name || ':' || type || ':' || \"notnull\" "
                         "|| ':' || pk, ' ') FROM pragma_table_info('downloads')"),
              "account:TEXT:1:1 asset:TEXT:1:2 revision:TEXT:1:3 path:TEXT:1:0 "
              "bytes:INTEGER:1:0 sha256:TEXT:1:0 finished:TEXT:1:0 modified:TEXT:0:0");
    EXPECT_EQ(query_text(ManifestAccess::of(*store),
                         "SELECT group_concat(name || ':' || type || ':' || \"notnull\" "
                         "|| ':' || pk, ' ') FROM pragma_table_info('failed_files')"),
              "snapshot:TEXT:1:1 asset:TEXT:1:2 name:TEXT:1:0 error:TEXT:1:0 failed_at:TEXT:1:0");
    // In this mode SQLite keeps a rollback journal beside the database during a transaction and
    // deletes it on commit. The test of file modes below looks for that journal.
    EXPECT_EQ(query_text(ManifestAccess::of(*store), "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(query_text(ManifestAccess::of(*store), "PRAGMA synchronous"), "2");  // FULL

    // A symbolic link as destination is followed to the real folder.
    fs::create_directory_symlink(base / "dest", base / "alias");
    // A second connection to the same manifest while the fixture's store is still open. Its root
    // must be the resolved folder, not the alias.
    BackupStore again(base / "alias");
    EXPECT_EQ(again.root, base / "dest");
}

// The manifest and its journal name every backed-up file: the user's alone under any umask.
TEST_F(StoreFiles, TheManifestAndItsFolderAreTheUsersAloneWhateverTheUmask) {
    // lstat looks at the entry itself and does not follow a link. The mask drops the file type
    // bits and leaves the permission bits, with setuid, setgid and sticky.
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    // With a umask of 0 a file gets exactly the mode its creator asked for, so a mode that is too
    // wide cannot be hidden by the environment. The setting belongs to the whole process, which is
    // why the old value is kept and put back.
    const mode_t was = ::umask(0);
    BackupStore store(base / "dest");
    sqlite3* db = ManifestAccess::of(store);
    // The transaction is left open on purpose: the journal exists only between the first change
    // and the commit, and its mode has to be read in that time.
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN IMMEDIATE; INSERT INTO failed_files VALUES "
                           "('s', 'a', 'secret.psd', 'e', 't');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const fs::path journal = store.state / "manifest.sqlite3-journal";
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_EQ(mode(journal), 0600u);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    ::umask(was);
    EXPECT_EQ(mode(store.state), 0700u);
    EXPECT_EQ(mode(store.state / "manifest.sqlite3"), 0600u);
    // The full 0777 shows that the root was made with the ordinary folder mode; only the state
    // folder and what lies in it are narrowed.
    EXPECT_EQ(mode(store.root), 0777u) << "the destination is the person's folder";
}

// A taken name gets the first free number, placed before the suffix ("a (1).png") or at the end
// when there is none ("notes (1)"). The item that asked first keeps the plain name.
TEST_F(Store, InstallNeverReplacesAnExistingFileAndNumbersNames) {
    const fs::path first = install(PNG + "one", {}, "a.png", "1");
    const fs::path second = install(PNG + "two", {}, "a.png", "2");
    const fs::path third = install(PNG + "three", {}, "a.png", "3");
    const fs::path plain = install("text", {}, "notes", "4");
    const fs::path plain2 = install("text", {}, "notes", "5");
    EXPECT_EQ(first, store->root / "a.png");
    EXPECT_EQ(second, store->root / "a (1).png");
    EXPECT_EQ(third, store->root / "a (2).png");
    EXPECT_EQ(plain, store->root / "notes");
    EXPECT_EQ(plain2, store->root / "notes (1)");
    EXPECT_EQ(read_text_file(first), PNG + "one");
    EXPECT_EQ(read_text_file(second), PNG + "two");
    // Three images and two texts went through here. Nothing is left, so installing moves the
    // staged file and does not leave a copy behind.
    EXPECT_TRUE(fs::is_empty(store->state / "staging"));
    // The path is recorded relative to the root and with its number, and the size is that of the
    // whole file: 8 signature bytes and 3 for "two" make 11.
    EXPECT_EQ(query_text(ManifestAccess::of(*store),
                         "SELECT path, bytes, sha256 FROM downloads WHERE asset = '2'"),
              "a (1).png|" + std::to_string(PNG.size() + 3) + "|" + sha256_hex(PNG + "two"));
    // The time is in UTC with an explicit offset; the six digits for microseconds may be absent,
    // so the pattern makes them optional.
    EXPECT_THAT(
        query_text(ManifestAccess::of(*store), "SELECT finished FROM downloads WHERE asset = '1'"),
        ::testing::MatchesRegex(
            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})?\\+00:00"));
}

// A marker in place of a real digest shows when the one read on arrival was recorded without
// the file being read again.
TEST_F(Store, InstallRecordsADigestReadOnArrivalOnlyForThatFileUnchanged) {
    // 64 characters, the length of a SHA-256 in hex, but not the digest of the bytes used here. If
    // it turns up in the record, the store took it as given; if the real digest does, the store
    // read the file.
    const std::string MARKER(64, 'a');
    struct Case {
        const char* arrived;
        // Runs after the file was staged and may still change it, as the last case does. It
        // returns what the caller would hand to install as the digest read on arrival.
        std::function<std::optional<FileDigest>(const fs::path& staged)> digest;
        bool taken;
    };
    const Case cases[] = {
        {"read from the staged file",
         [&](const fs::path& staged) {
             return FileDigest{MARKER, *file_facts(staged)};
         },
         true},
        {"none", [](const fs::path&) { return std::nullopt; }, false},
        {"read from a copy",
         [&](const fs::path& staged) {
             // The copy has the same bytes, but it is another file with facts of its own. A digest
             // counts only for the file it was read from, so this one is not taken.
             const fs::path copy = staged.string() + ".copy";
             fs::copy_file(staged, copy);
             return FileDigest{MARKER, *file_facts(copy)};
         },
         false},
        {"read before the file grew",
         [&](const fs::path& staged) {
             // The facts have to be read before the file grows: they then describe a file four
             // bytes shorter than the one installed, and the store has to read it again.
             const FileFacts read = *file_facts(staged);
             append_text_file(staged, "more");
             return FileDigest{MARKER, read};
         },
         false},
    };
    std::vector<std::pair<fs::path, std::string>> installed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arrived);
        const fs::path path = staged(PNG + c.arrived);
        const std::optional<FileDigest> arrived = c.digest(path);
        // Read after the digest step, so in the last case it includes "more"; the size and digest
        // expected in the record are computed from it.
        const std::string bytes = read_text_file(path);
        const fs::path file = store->install(path, arrived, {}, "x.png", "snap", c.arrived);
        // The cases share one name and one root, so the number follows from how many were
        // installed before: "x.png", then "x (1).png", "x (2).png" and "x (3).png".
        EXPECT_EQ(file, installed.empty()
                            ? store->root / "x.png"
                            : store->root / ("x (" + std::to_string(installed.size()) + ").png"));
        EXPECT_EQ(query_text(ManifestAccess::of(*store),
                             "SELECT path, bytes, sha256 FROM downloads WHERE asset = '" +
                                 std::string(c.arrived) + "'"),
                  path_text(file.filename()) + "|" + std::to_string(bytes.size()) + "|" +
                      (c.taken ? MARKER : sha256_hex(bytes)));
        installed.emplace_back(file, bytes);
    }
    // Checked again after the loop, because a later install could have replaced an earlier file
    // after that one had passed.
    for (const auto& [file, bytes] : installed)
        EXPECT_EQ(read_text_file(file), bytes) << "replaced: " << path_text(file);
}

TEST_F(Store, InstallBuildsFoldersThroughSafeNames) {
    struct Case {
        std::vector<std::string> folders;
        std::string name;
        fs::path relative;
    };
    // Each folder is made safe by itself before the parts are joined. ".." therefore becomes a
    // folder called "untitled" and does not climb, and slashes inside one cloud name turn into
    // underscores: "a/../../b" is the single folder "a_.._.._b".
    const Case cases[] = {
        {{}, "top.png", "top.png"},
        {{"Kunden", "2024: Q1"}, "b?.png", "Kunden/2024_ Q1/b_.png"},
        {{".."}, "up.png", "untitled/up.png"},
        {{"..", ".."}, "up.png", "untitled/untitled/up.png"},
        {{"a/../../b"}, "c.png", "a_.._.._b/c.png"},
        {{"con"}, "aux.png", "_con/_aux.png"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative.string());
        const std::string asset = "a" + std::to_string(n++);
        const fs::path installed = install(PNG, c.folders, c.name, asset);
        EXPECT_EQ(installed, store->root / c.relative);
        EXPECT_TRUE(fs::is_regular_file(installed));
        EXPECT_EQ(query_text(ManifestAccess::of(*store),
                             "SELECT path FROM downloads WHERE asset = '" + asset + "'"),
                  c.relative.string());
    }
}

TEST_F(Store, InstallRefusesLinksLeadingOutside) {
    fs::create_directories(base / "outside");
    // A folder link inside the root that leads out.
    fs::create_directory_symlink(base / "outside", store->root / "escape");
    // One that leads to a folder that does not exist yet, and one into our own state folder.
    fs::create_directory_symlink(base / "outside" / "later", store->root / "later");
    // This link stays inside the root and is still refused: files written through it would land
    // among the manifest and the staging files.
    fs::create_directory_symlink(store->state, store->root / "state-link");
    // Links planted at the exact name, one dangling, one to a file outside.
    fs::create_symlink(base / "nowhere.png", store->root / "dangling.png");
    fs::create_symlink(base / "outside" / "victim.png", store->root / "victim.png");
    // Known content at the far end of a link: if an install wrote through "victim.png", this text
    // would be gone.
    write_text_file(base / "outside" / "victim.png", "keep");
    // A link to a file inside the root is refused too: a link is never a name to claim.
    fs::create_symlink(store->root / "top.png", store->root / "inner.png");
    struct Case {
        std::vector<std::string> folders;
        std::string name;
        std::string error;
    };
    // Two messages for two places. A folder on the way that leads out, or into the state folder,
    // "escapes"; a link sitting at the exact file name "points outside". In the second case the
    // store does not move on to a numbered name but refuses the item.
    const Case cases[] = {
        {{"escape"}, "x.png", "Destination escapes the backup folder."},
        {{"escape", "deeper"}, "x.png", "Destination escapes the backup folder."},
        {{"later"}, "x.png", "Destination escapes the backup folder."},
        {{"state-link"}, "x.png", "Destination escapes the backup folder."},
        {{}, "dangling.png", "Destination points outside the backup folder."},
        {{}, "victim.png", "Destination points outside the backup folder."},
        {{}, "inner.png", "Destination points outside the backup folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path temporary = staged(PNG);
        try {
            store->install(temporary, c.folders, c.name, "s", "a");
            ADD_FAILURE() << "installed";
        } catch (const ValidationError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        // The refusal comes before the file is moved, so the download is still there and need not
        // be fetched again.
        EXPECT_TRUE(fs::exists(temporary));
    }
    // An error alone would not prove that nothing happened on the way. These lines look at the far
    // end of each link: no file, no folder made through "escape" or "later", and nothing created
    // at the target of the dangling link.
    EXPECT_FALSE(fs::exists(base / "outside" / "x.png"));
    EXPECT_FALSE(fs::exists(base / "outside" / "deeper"));
    EXPECT_FALSE(fs::exists(base / "outside" / "later"));
    EXPECT_FALSE(fs::exists(store->state / "x.png"));
    EXPECT_FALSE(fs::exists(base / "nowhere.png"));
    EXPECT_EQ(read_text_file(base / "outside" / "victim.png"), "keep");
    EXPECT_EQ(query_text(ManifestAccess::of(*store), "SELECT count(*) FROM downloads"), "0");
}

// A cloud folder may carry our state folder's name (a backup kept in a synced folder, say):
// its files go beside the state folder, where nothing of ours can replace or delete them.
TEST_F(Store, ACloudFolderNamedLikeTheStateFolderStaysOutOfIt) {
    // The name is chosen to resemble SQLite's journal, which SQLite itself creates and deletes
    // beside the manifest. A user's file lying there could be mistaken for one of the store's own.
    const fs::path journal_like = store->install(staged(PNG + "1"), {".adobe-backup"},
                                                 "manifest.sqlite3-journal.png", "s", "a");
    EXPECT_EQ(journal_like, store->root / "_.adobe-backup" / "manifest.sqlite3-journal.png");
    EXPECT_TRUE(store->completed("s", "a"));
    // By now "_.adobe-backup" is the folder made by the first install, so this file needs yet
    // another name. The test fixes only what matters: it lies directly in the root and is not the
    // state folder.
    const fs::path top = store->install(staged(PNG + "2"), {}, ".adobe-backup", "s", "b");
    EXPECT_EQ(top.parent_path(), store->root);
    EXPECT_NE(top, store->state);
    EXPECT_TRUE(fs::is_directory(store->state));
}

// The same at any depth: a cloud path that would be an inner destination's manifest (a phase
// of its own kept in a subfolder) lands beside its state folder, and that store's manifest,
// there before or made after, stays its own.
TEST_F(Store, NoCloudNameLandsInOrBecomesAStateFolderAtAnyDepth) {
    BackupStore before(store->root / "Express");
    before.note_failure("q", "kept", "kept.png", "a failure of its own");
    // Closing first leaves the manifest at rest, so its bytes can be read now and compared after
    // the outer store has installed its files.
    before.close();
    const fs::path manifest = store->root / "Express" / ".adobe-backup" / "manifest.sqlite3";
    const std::string manifest_bytes = read_text_file(manifest);
    struct Case {
        std::vector<std::string> folders;
        std::string name;
        std::string relative;
    };
    // The first case makes the folder "_.adobe-backup" in "Express", so the file in the last case
    // finds that name taken and is numbered. Its suffix is ".adobe-backup" and its stem "_", which
    // gives "_ (1).adobe-backup". The mixed spellings matter because a file system that ignores
    // case would treat them as the state folder.
    const Case cases[] = {
        {{"Express", ".adobe-backup"},
         "manifest.sqlite3",
         "Express/_.adobe-backup/manifest.sqlite3"},
        {{"Express", ".Adobe-Backup", "staging"}, "x.png", "Express/_.Adobe-Backup/staging/x.png"},
        {{"Later", ".ADOBE-BACKUP"}, "manifest.sqlite3", "Later/_.ADOBE-BACKUP/manifest.sqlite3"},
        {{"Express"}, ".adobe-backup", "Express/_ (1).adobe-backup"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        const std::string asset = "a" + std::to_string(n++);
        const fs::path installed = install(PNG + asset, c.folders, c.name, asset);
        EXPECT_EQ(installed.lexically_relative(store->root).generic_string(), c.relative);
        EXPECT_EQ(read_text_file(installed), PNG + asset);
        EXPECT_TRUE(store->completed("snap", asset));
    }
    EXPECT_EQ(read_text_file(manifest), manifest_bytes);
    std::vector<std::string> inside;
    for (const auto& entry :
         fs::recursive_directory_iterator(store->root / "Express" / ".adobe-backup"))
        inside.push_back(entry.path().filename().string());
    // The manifest is the only entry, so the outer store put neither a file nor a staging folder
    // into the inner store's state.
    EXPECT_EQ(inside, std::vector<std::string>{"manifest.sqlite3"});
    BackupStore reopened(store->root / "Express");
    EXPECT_TRUE(reopened.failed("q", "kept"));
    // Has to be checked before the next line, since opening a store there creates this folder.
    EXPECT_FALSE(fs::exists(store->root / "Later" / ".adobe-backup"));
    BackupStore later(store->root / "Later");
    // "a2" is the asset of the third case, which the outer store installed under "Later". The new
    // store there has its own manifest and knows nothing of it.
    EXPECT_FALSE(later.completed("snap", "a2"));
}

// A manifest that refuses the record (a full disk right after the move): the file goes back to
// staging, so the planned name stays free for the next try and no unrecorded copy is left.
TEST_F(Store, AFailedRecordPutsTheFileBackInStaging) {
    // The trigger below is TEMP, so it exists only for the connection that made it. It has to be
    // set on the store's own connection to affect the store's inserts, and it never reaches the
    // manifest file.
    sqlite3* db = ManifestAccess::of(*store);
    query_text(db,
               "CREATE TEMP TRIGGER full_disk BEFORE INSERT ON downloads "
               "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
    // Once directly in the root and once in folders that do not exist yet, because the file has to
    // find its way back to staging in both.
    for (const std::vector<std::string>& folders :
         {std::vector<std::string>{}, std::vector<std::string>{"new", "deeper"}}) {
        SCOPED_TRACE(folders.size());
        const fs::path temporary = staged(PNG + "whole");
        try {
            store->install(temporary, folders, "x.png", "snap", "x");
            ADD_FAILURE() << "installed without a record";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr("database or disk is full"));
        }
        // Same path and same bytes as before the call, so the caller can try again with the file
        // it already has.
        EXPECT_EQ(read_text_file(temporary), PNG + "whole");
        fs::path target = store->root;
        for (const auto& folder : folders)
            target /= folder;
        EXPECT_FALSE(fs::exists(target / "x.png"));
        fs::remove(temporary);
    }
    query_text(db, "DROP TRIGGER full_disk");
    // The name without a number proves that the failed try left no file or placeholder behind;
    // otherwise this would be "x (1).png".
    EXPECT_EQ(install(PNG + "again", {}, "x.png", "x"), store->root / "x.png");
    EXPECT_EQ(install(PNG + "deeper", {"new", "deeper"}, "x.png", "y"),
              store->root / "new" / "deeper" / "x.png");
    EXPECT_TRUE(store->completed("snap", "x"));
    // Two rows for the two installs that worked; the refused tries recorded nothing.
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM downloads"), "2");
}

TEST_F(Store, InvalidDownloadLeavesTheStagingFileAndRecordsNothing) {
    const fs::path temporary = staged("<!doctype html>");
    EXPECT_THROW(store->install(temporary, {"f"}, "a.png", "s", "a"), ValidationError);
    EXPECT_TRUE(fs::exists(temporary));
    // The content is checked before the folders are made, so a refused download leaves no empty
    // folder in the backup.
    EXPECT_FALSE(fs::exists(store->root / "f"));
}

TEST_F(Store, FailedMoveRemovesThePlaceholder) {
    // A staging file on another file system cannot be renamed into the root.
    const fs::path elsewhere = "/dev/shm";
    struct stat a {
    }, b{};
    // The test needs two file systems, because rename cannot move a file from one to another and
    // so fails at just the step wanted here. Where /dev/shm is missing, or lies on the same device
    // as the root, the move would prove nothing and the test is skipped.
    if (::stat(elsewhere.c_str(), &a) != 0 || ::stat(store->root.c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
    }
    // /dev/shm is shared by the whole machine, so a random name keeps parallel test runs apart.
    const fs::path temporary = elsewhere / ("kestrabel-" + random_hex32() + ".png");
    write_text_file(temporary, PNG);
    EXPECT_THROW(store->install(temporary, {}, "moved.png", "s", "a"), FileSystemError);
    // The claimed name is given up again after the failed move. An empty file left here would look
    // like a backup and push the next try on to a number.
    EXPECT_FALSE(fs::exists(store->root / "moved.png"));
    EXPECT_TRUE(fs::exists(temporary));
    // It lies outside the temporary folder, so the test has to delete it itself.
    fs::remove(temporary);
    EXPECT_EQ(query_text(ManifestAccess::of(*store), "SELECT count(*) FROM downloads"), "0");
}

// A resumed Express run exports the kinds planned the first time; keeping a plan ends the
// failure of opening that project, and nothing else.
TEST_F(Store, ExportPlansAreKeptPerQueueAndEndOnlyTheOpeningFailure) {
    const auto tables = [this] {
        return query_text(ManifestAccess::of(*store),
                          "SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'");
    };
    // A store that never deals with export plans has no table for them; prepare_export_plans has
    // to run before plans are read or kept.
    EXPECT_EQ(tables().find("express_projects"), std::string::npos) << "made only when needed";
    store->prepare_export_plans();
    // No value means that nothing was planned yet. That differs from an empty list, a plan that
    // was made and holds no kinds, as "other" shows below.
    EXPECT_EQ(store->export_plan("snap", "p"), std::nullopt);
    store->note_failure("snap", "p:project", "P", "did not open");
    store->note_failure("snap", "p:png", "P", "export failed");
    store->note_failure("other", "p:project", "P", "did not open");
    store->keep_export_plan("snap", "p", {"png", "pdf"});
    store->keep_export_plan("other", "p", {});
    EXPECT_EQ(store->export_plan("snap", "p"), (std::vector<std::string>{"png", "pdf"}));
    EXPECT_EQ(store->export_plan("other", "p"), std::vector<std::string>{});
    EXPECT_EQ(store->export_plan("snap", "q"), std::nullopt);
    // Failures are noted under the project's id and a part after the colon. Keeping the plan
    // clears only "p:project" in the same queue; the failed export "p:png" stands until it
    // succeeds. An empty plan clears it too, as the line for "other" shows.
    EXPECT_FALSE(store->failed("snap", "p:project"));
    EXPECT_TRUE(store->failed("snap", "p:png"));
    EXPECT_FALSE(store->failed("other", "p:project"));
    store->keep_export_plan("snap", "p", {"pdf"});  // a later plan replaces the earlier one
    EXPECT_EQ(store->export_plan("snap", "p"), std::vector<std::string>{"pdf"});
}

// The key of a failure is snapshot and asset together. A second note for the same pair replaces
// the first, name included, while the same asset in another snapshot stays a failure of its own.
TEST_F(Store, FailuresAreKeptPerSnapshotAndClearedByInstall) {
    store->note_failure("snap", "x", "x.png", "first");
    store->note_failure("snap", "x", "x2.png", "second");
    store->note_failure("other", "x", "x.png", "elsewhere");
    store->note_failure("snap", "y", "y.png", "unrelated");
    EXPECT_TRUE(store->failed("snap", "x"));
    EXPECT_FALSE(store->failed("snap", "z"));
    // One row, not two: for the same pair the later note wins.
    EXPECT_EQ(query_text(ManifestAccess::of(*store),
                         "SELECT name, error FROM failed_files "
                         "WHERE snapshot = 'snap' AND asset = 'x'"),
              "x2.png|second");
    // With the helper's order, this is asset "x" in snapshot "snap". Success there ends that one
    // failure and leaves the other two.
    install(PNG, {}, "x.png", "x", "snap");
    EXPECT_FALSE(store->failed("snap", "x"));
    EXPECT_TRUE(store->failed("other", "x"));
    EXPECT_TRUE(store->failed("snap", "y"));
}

TEST_F(Store, CompletedOnlyWhileTheRecordedFileIsIntact) {
    const fs::path installed = install(PNG + "abc", {"d"}, "c.png", "c");
    EXPECT_TRUE(store->completed("snap", "c"));
    EXPECT_FALSE(store->completed("", "c"));  // without a queue nothing counts
    EXPECT_FALSE(store->completed("snap", "other"));
    EXPECT_FALSE(store->completed("other", "c"));

    // Three letters for three letters, so the size still matches the record and only the digest
    // can show the change.
    write_text_file(installed, PNG + "xyz");  // same size, other bytes
    EXPECT_FALSE(store->completed("snap", "c"));
    // The record alone, for estimates, does not look at the file.
    EXPECT_TRUE(store->recorded("snap", "c"));
    EXPECT_FALSE(store->recorded("snap", "other"));
    EXPECT_FALSE(store->recorded("", "c"));
    write_text_file(installed, PNG + "abcd");
    EXPECT_FALSE(store->completed("snap", "c"));
    write_text_file(installed, PNG + "abc");
    // The file counts again once its bytes are back, although it was written anew: the answer
    // depends on size and content, and a changed file does not cost the store its record.
    EXPECT_TRUE(store->completed("snap", "c"));
    fs::remove(installed);
    EXPECT_FALSE(store->completed("snap", "c"));

    // An identical file outside the root does not count, whichever way the path leads there.
    write_text_file(base / "outside.png", PNG + "abc");
    // Two ways out without a link: climbing with "..", and an absolute path, which replaces the
    // root altogether when the two are joined. The file there has the right bytes, so its place is
    // the only thing against it.
    for (const std::string& path :
         {std::string("../outside.png"), (base / "outside.png").string()}) {
        SCOPED_TRACE(path);
        query_text(ManifestAccess::of(*store),
                   "UPDATE downloads SET path = '" + path + "' WHERE asset = 'c'");
        EXPECT_FALSE(store->completed("snap", "c"));
    }
    // Here the path looks harmless, since "link/outside.png" neither climbs nor is absolute. Only
    // following the link shows that it leaves the root.
    fs::create_directory_symlink(base, store->root / "link");
    query_text(ManifestAccess::of(*store),
               "UPDATE downloads SET path = 'link/outside.png' WHERE asset = 'c'");
    EXPECT_FALSE(store->completed("snap", "c"));
}

// An incremental run takes a file saved under an earlier queue only while it is the same
// version of the same item and still intact; anything else is fetched again.
TEST_F(Store, AnEarlierCopyStandsInOnlyForTheSameVersionStillIntact) {
    const fs::path earlier =
        store->install(staged(PNG + "v1"), {"d"}, "c.png", "old", "c", "2024-03-05T10:00:00Z");
    // Installed without a stamp, so nothing can show later that this copy is the current version.
    store->install(staged(PNG + "nostamp"), {"d"}, "n.png", "old", "n");
    store->note_failure("new", "c", "c.png", "earlier failure");

    // The adopted case has to come last: it gives the queue "new" a record of "c", after which the
    // refusals above would no longer be tested from a clean state. An empty stamp matches nothing,
    // not even a record that has none itself.
    struct Case {
        const char* asset;
        const char* stamp;
        const char* queue;
        bool adopted;
    } cases[] = {
        {"c", "2024-03-06T10:00:00Z", "new", false},  // changed on Adobe since
        {"c", "", "new", false},                      // only a relative date now
        {"n", "", "new", false},                      // recorded without a stamp
        {"x", "2024-03-05T10:00:00Z", "new", false},  // another item of the same date
        {"c", "2024-03-05T10:00:00Z", "old", false},  // the queue's own record is not "earlier"
        {"c", "2024-03-05T10:00:00Z", "new", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.asset) + " " + c.stamp + " " + c.queue);
        const auto adopted = store->adopt_earlier_copy(c.queue, c.asset, c.stamp);
        EXPECT_EQ(adopted.has_value(), c.adopted);
        if (adopted) {
            EXPECT_EQ(*adopted, earlier);
        }
    }
    // The new queue counts the file as its own from now on, without a second copy; its old
    // failure of the item is over.
    EXPECT_TRUE(store->completed("new", "c"));
    EXPECT_FALSE(store->failed("new", "c"));
    // Two records, one for each queue, share the one file.
    EXPECT_EQ(query_text(ManifestAccess::of(*store),
                         "SELECT count(*) FROM downloads WHERE path = '" +
                             earlier.lexically_relative(store->root).string() + "'"),
              "2");
    // The folder holds "c.png" and "n.png" from the start of the test; adopting added no third
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(store->root / "d"), fs::directory_iterator()),
              2);

    // A copy changed or removed on disk stands for nothing.
    write_text_file(earlier, PNG + "v2");
    // "v2" is as long as "v1", so the refusal rests on the digest. Two records name this file by
    // now, from "old" and "new", and neither may be used.
    EXPECT_FALSE(store->adopt_earlier_copy("third", "c", "2024-03-05T10:00:00Z"));
    fs::remove(earlier);
    EXPECT_FALSE(store->adopt_earlier_copy("third", "c", "2024-03-05T10:00:00Z"));
    EXPECT_FALSE(store->completed("third", "c"));
}

// A whole queue is taken over in a few commits; a pause midway keeps what was recorded, and an
// item the queue recorded itself is left alone.
TEST_F(Store, EarlierCopiesOfAWholeQueueAreTakenOverUntilAPause) {
    for (const char* asset : {"a", "b", "c"}) {
        store->install(staged(PNG + asset), {}, std::string(asset) + ".png", "old", asset,
                       "2024-01-01");
    }
    // The old queue already has "c.png", so this file is installed as "c (1).png". The different
    // path is what later shows whose record of "c" was kept.
    const fs::path own = store->install(staged(PNG + "own"), {}, "c.png", "new", "c", "2024-01-01");
    const std::vector<std::pair<std::string, std::string>> items = {
        {"c", "2024-01-01"}, {"a", "2024-01-01"}, {"x", "2024-01-01"}, {"b", "2024-01-01"}};
    int calls = 0;
    const auto pause_at_b = [&calls] {
        // The hook runs before each item, so its fourth call comes when "c", "a" and "x" are done
        // and "b" is next. Throwing from it is how a pause ends the batch.
        if (++calls == 4) throw Stopped("Paused.");
    };
    EXPECT_THROW(store->adopt_earlier_copies("new", items, pause_at_b), Stopped);
    // The exception left the call, yet the item adopted before it is recorded and not rolled back
    // with the rest.
    EXPECT_TRUE(store->completed("new", "a"));
    EXPECT_FALSE(store->completed("new", "b"));
    EXPECT_EQ(query_text(ManifestAccess::of(*store),
                         "SELECT path FROM downloads WHERE account = 'new' AND asset "
                         "= 'c'"),
              own.filename().string());

    // The result names only what this call took over: "c" and "a" already have records in the new
    // queue and "x" has no earlier copy, which leaves "b". Repeating the batch after a pause is
    // therefore harmless.
    EXPECT_EQ(store->adopt_earlier_copies("new", items), (std::unordered_set<std::string>{"b"}));
    EXPECT_TRUE(store->completed("new", "b"));
}

// A manifest written before records kept a stamp opens as it was, gains the column, and its
// records still count for their own queue but never for an unchanged item of another.
TEST_F(Store, AManifestWithoutStampsOpensAndKeepsItsRecords) {
    const fs::path old_root = base / "old";
    fs::create_directories(old_root / ".adobe-backup");
    write_text_file(old_root / "a.png", PNG + "abc");
    sqlite3* db = nullptr;
    // Built with SQLite directly, because opening a BackupStore would create the tables in their
    // present form.
    ASSERT_EQ(sqlite3_open(path_text(old_root / ".adobe-backup" / "manifest.sqlite3").c_str(), &db),
              SQLITE_OK);
    const std::string digest_of_a = digest(old_root / "a.png");
    query_text(db,
               "CREATE TABLE downloads (account TEXT NOT NULL, asset TEXT NOT NULL, revision TEXT "
               "NOT NULL, path TEXT NOT NULL, bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, "
               "finished TEXT NOT NULL, PRIMARY KEY (account, asset, revision)); "
               "CREATE TABLE failed_files (snapshot TEXT NOT NULL, asset TEXT NOT NULL, name TEXT "
               "NOT NULL, error TEXT NOT NULL, failed_at TEXT NOT NULL, PRIMARY KEY (snapshot, "
               "asset)); INSERT INTO downloads VALUES ('q', 'a', 'q', 'a.png', " +
                   std::to_string(PNG.size() + 3) + ", '" + digest_of_a +
                   "', '2024-01-01T00:00:00+00:00')");
    // The connection is closed before the store opens the same file, so the store meets a manifest
    // at rest.
    sqlite3_close(db);

    // The first opening has to add the column and the second has to find it there and leave it
    // alone; adding it twice would be an error in SQLite.
    for (int opening = 0; opening < 2; ++opening) {
        BackupStore old(old_root);
        EXPECT_TRUE(old.completed("q", "a"));
        // The old row has no stamp after the column was added, so even a plausible date must not
        // match it.
        EXPECT_FALSE(old.adopt_earlier_copy("next", "a", "2024-01-01T00:00:00Z"));
        EXPECT_EQ(query_text(ManifestAccess::of(old),
                             "SELECT group_concat(name, ' ') FROM "
                             "pragma_table_info('downloads')"),
                  "account asset revision path bytes sha256 finished modified");
    }
}

// A manifest that cannot serve a run is refused before it starts, naming the file; one a
// run can use, a new or older one included, passes and keeps its records.
TEST_F(StoreFiles, AManifestIsCheckedBeforeARunStarts) {
    // Uses a connection of its own that is closed again at once, so a manifest can be given a
    // shape that the store itself would not write. The lambda returns nothing because ASSERT_EQ
    // can only be used in a void function.
    const auto sql = [](const fs::path& manifest, const std::string& statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_text(manifest).c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path& manifest)> make;
        std::string problem;  // empty: usable
    };
    // The usable cases include a missing and an empty file, since a first run starts that way, and
    // a table without "modified", which is added on opening. In the others the message names the
    // first thing found wrong, from not being a file up to damage inside a real database.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, ""},
        {"empty", [](const fs::path& m) { write_text_file(m, ""); }, ""},
        {"a good one", [](const fs::path& m) { BackupStore(m.parent_path().parent_path()); }, ""},
        {"older, without stamps",
         [&](const fs::path& m) {
             sql(m,
                 "CREATE TABLE downloads (account TEXT, asset TEXT, revision TEXT, path TEXT, "
                 "bytes INTEGER, sha256 TEXT, finished TEXT)");
         },
         ""},
        {"random bytes",
         [](const fs::path& m) { write_text_file(m, repeat("\x13\x9f\xe2random", 600)); },
         "cannot be used: it is not a SQLite database."},
        {"a folder", [](const fs::path& m) { fs::create_directory(m); },
         "cannot be used: it is not a file."},
        {"another database", [&](const fs::path& m) { sql(m, "CREATE TABLE notes (text TEXT)"); },
         "cannot be used: it holds no “downloads” table, so it is not a backup manifest."},
        {"a column missing",
         [&](const fs::path& m) {
             sql(m,
                 "CREATE TABLE downloads (account TEXT, asset TEXT, revision TEXT, path TEXT, "
                 "bytes INTEGER, finished TEXT)");
         },
         "cannot be used: its “downloads” table has no “sha256” column."},
        {"a page overwritten",
         [&](const fs::path& m) {
             BackupStore(m.parent_path().parent_path());
             std::string rows = "BEGIN;";
             // 400 rows of more than 120 bytes each come to about 50 KB, so the file has well over
             // the four pages that the overwriting below needs.
             for (int i = 0; i < 400; ++i) {
                 rows += "INSERT INTO folder_names VALUES ('remote " + std::to_string(i) + "', '" +
                         repeat("local ", 20) + "');";
             }
             sql(m, rows + "COMMIT;");
             std::string bytes = read_text_file(m);
             ASSERT_GT(bytes.size(), 4 * 4096u);
             // Overwrites the fourth page of 4096 bytes, offsets 12296 to 16383, except for its
             // first 8 bytes. The file header and the table definitions at the start stay whole,
             // so the file still opens as a manifest and the damage shows only when its pages are
             // checked.
             for (size_t i = 3 * 4096 + 8; i < 4 * 4096; ++i)
                 bytes[i] = static_cast<char>(i * 7);
             write_text_file(m, bytes);
         },
         "cannot be used: it is damaged (SQLite reports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = base / path_from_text(c.name);
        const fs::path manifest = root / ".adobe-backup" / "manifest.sqlite3";
        fs::create_directories(manifest.parent_path());
        c.make(manifest);
        // Empty for a missing manifest or for a folder; the comparison at the end is made for
        // regular files only.
        const std::string before = fs::is_regular_file(manifest) ? read_text_file(manifest) : "";
        if (c.problem.empty()) {
            EXPECT_NO_THROW(check_manifest(root));
            continue;
        }
        try {
            check_manifest(root);
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& error) {
            // The message has to name the file, the cause and the folder to move it out of, since
            // the person running the backup has to act on it. For the damaged page only the start
            // of the cause is compared, because the rest is SQLite's own wording.
            EXPECT_THAT(error.what(),
                        HasSubstr("The backup manifest " + path_text(manifest) + " " + c.problem));
            EXPECT_THAT(error.what(), HasSubstr("Put back a good copy of it, or move it out of " +
                                                path_text(manifest.parent_path())));
        }
        // A refused manifest may be the only trace of an older backup, so the check must not
        // change a byte of it.
        if (fs::is_regular_file(manifest)) {
            EXPECT_EQ(read_text_file(manifest), before);
        }
    }
}

// A cloud file and a cloud folder whose names come out the same on disk: neither blocks the
// other, and every later run puts the folder's files where the first run did, even after the
// file that pushed the folder aside is gone. A name already at the length limit (150
// characters, or 79 three-byte characters near the byte limit) is cut to make room for the
// number, so the whole cloud folder still gets one folder on disk.
TEST_F(Store, AFileAndAFolderOfOneSafeNameBothKeepTheirFiles) {
    const std::string longest(150, 'L');
    // 79 signs of three bytes are 237 bytes. " (1)" adds 4, which makes 241 and passes the limit
    // of 240, so one sign has to go: 78 signs and the number come to 238.
    const std::string wide = repeat("\u6587", 79);
    // The longest names work the same way in characters: 146 and the 4 of " (1)" make 150. In the
    // case with "?" and ":" the names are 151 characters long and differ only in the last one,
    // which the cut removes, so both arrive at the same 150.
    struct Case {
        std::vector<std::string> parent;
        std::string file;
        std::string folder;
        bool file_first;
        std::string file_on_disk;    // relative to the root
        std::string folder_on_disk;  // relative to the root
    } cases[] = {
        {{}, "Reports", "Reports", true, "Reports", "Reports (1)"},
        {{}, "Reports", "Reports", false, "Reports (1)", "Reports"},
        {{"Kunden"}, "a:b", "a_b", true, "Kunden/a_b", "Kunden/a_b (1)"},
        {{"Kunden"}, "a_b", "a:b", false, "Kunden/a_b (1)", "Kunden/a_b"},
        {{"Kunden", "x"}, "v1.2", "v1.2", true, "Kunden/x/v1.2", "Kunden/x/v1.2 (1)"},
        {{}, longest, longest, true, longest, std::string(146, 'L') + " (1)"},
        {{"Kunden"},
         longest + "?",
         longest + ":",
         true,
         "Kunden/" + longest,
         "Kunden/" + std::string(146, 'L') + " (1)"},
#ifdef _WIN32
        {{}, wide, wide, true, wide, wide + " (1)"},
#else
        {{}, wide, wide, true, wide, repeat("\u6587", 78) + " (1)"},
#endif
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_on_disk + " beside " + c.folder_on_disk);
        const fs::path destination = base / ("clash" + std::to_string(n++));
        std::vector<std::string> folder = c.parent;
        folder.push_back(c.folder);
        std::vector<std::string> deeper = folder;
        deeper.push_back("Deep");
        std::vector<std::string> assets;
        // Installs a small image and returns where it landed, relative to the root and with
        // forward slashes. Assets are numbered in the order of the calls, so "a0" is the file when
        // it comes first and otherwise the folder's "x.png".
        const auto put = [&](BackupStore& into, const std::vector<std::string>& folders,
                             const std::string& name) {
            const std::string asset = "a" + std::to_string(assets.size());
            assets.push_back(asset);
            const fs::path temporary = into.state / "staging" / (random_hex32() + ".png");
            fs::create_directories(temporary.parent_path());
            write_text_file(temporary, PNG + asset);
            return into.install(temporary, folders, name, "s", asset)
                .lexically_relative(into.root)
                .generic_string();
        };
        {
            // The block ends the first store before the second is opened. What the second knows
            // about the folder's name can then only come from disk.
            BackupStore first(destination);
            if (c.file_first) {
                EXPECT_EQ(put(first, c.parent, c.file), c.file_on_disk);
            }
            EXPECT_EQ(put(first, folder, "x.png"), c.folder_on_disk + "/x.png");
            EXPECT_EQ(put(first, deeper, "z.png"), c.folder_on_disk + "/Deep/z.png");
            // When the folder comes first it owns the plain name and the file is the one that gets
            // the number.
            if (!c.file_first) {
                EXPECT_EQ(put(first, c.parent, c.file), c.file_on_disk);
            }
            for (const auto& asset : assets)
                EXPECT_TRUE(first.completed("s", asset)) << asset;
        }
        // Makes the plain name free again. A store that chose the folder's name afresh would now
        // take it and split one cloud folder over two folders on disk.
        if (c.file_first) fs::remove(destination / c.file_on_disk);
        BackupStore second(destination);
        // The name chosen in the first run has to be remembered: "Reports (1)/y.png", although
        // "Reports" is free by now. "x.png" and "z.png" get numbers because the first run's files
        // are still in that folder.
        EXPECT_EQ(put(second, folder, "y.png"), c.folder_on_disk + "/y.png");
        EXPECT_EQ(put(second, folder, "x.png"), c.folder_on_disk + "/x (1).png");
        EXPECT_EQ(put(second, deeper, "z.png"), c.folder_on_disk + "/Deep/z (1).png");
        for (const auto& asset : assets) {
            SCOPED_TRACE(asset);
            // With the file first, "a0" is the file deleted above, the one item that no longer
            // counts as completed.
            const bool removed = c.file_first && asset == "a0";
            EXPECT_EQ(second.completed("s", asset), !removed);
        }
    }
}

// A record's path is text the manifest holds; a NUL inside it would be cut by the file
// system, so the record would stand for another file.
TEST_F(Store, ARecordPathHoldingANulCountsForNothing) {
    const fs::path installed = install(PNG + "abc", {"d"}, "c.png", "c");
    EXPECT_TRUE(store->completed("snap", "c"));
    query_text(ManifestAccess::of(*store),
               "UPDATE downloads SET path = path || char(0) || 'x' WHERE asset = 'c'");
    // The length is taken of the BLOB because SQLite's length() of a text stops at the first NUL.
    // 7 bytes of "d/c.png", the NUL and the "x" make 9, which proves that the tail really is in
    // the row.
    EXPECT_EQ(
        query_text(ManifestAccess::of(*store), "SELECT length(CAST(path AS BLOB)) FROM downloads"),
        "9");
    EXPECT_FALSE(store->completed("snap", "c"));
    // The explicit length carries the NUL into the string. Without the check the system would open
    // "d/c.png", whose size and digest match, and the damaged record would pass.
    EXPECT_EQ(record_problem(store->root, std::string("d/c.png\0x", 9), PNG.size() + 3,
                             sha256_hex(PNG + "abc")),
              "not a valid path");
    EXPECT_EQ(record_problem(store->root, "d/c.png", PNG.size() + 3, sha256_hex(PNG + "abc")), "");
}

// Every way a recorded path can lead, checked once alone and twice more by one checker that
// has seen all the others: what it learnt about a folder never changes an answer.
TEST_F(Store, RecordProblemsForEveryKindOfPath) {
    const std::string good = PNG + "good";
    const std::string digest_of_good = sha256_hex(good);
    const std::int64_t size_of_good = static_cast<std::int64_t>(good.size());
    const fs::path& root = store->root;
    fs::create_directories(root / "d" / "sub");
    fs::create_directories(root / "deep" / "a" / "b");
    fs::create_directories(base / "outside");
    for (const fs::path& file : {root / "d" / "good.png", root / "deep" / "a" / "b" / "good.png",
                                 base / "outside" / "good.png"}) {
        write_text_file(file, good);
    }
    // Same length as the good content but other letters, so the size check passes and the digest
    // has to find it. "longer.png" has one byte more and fails on its size.
    write_text_file(root / "d" / "altered.png", PNG + "GOOD");
    write_text_file(root / "d" / "longer.png", good + "!");
    // Opening a named pipe for reading waits until someone writes to it, so a checker that opened
    // the path before looking at its type would hang here.
    ASSERT_EQ(::mkfifo((root / "d" / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(base / "outside", root / "out");
    fs::create_directory_symlink(root / "deep", root / "inner");
    fs::create_symlink(base / "outside" / "good.png", root / "d" / "link-out.png");
    // A record may lead through a link as long as the target lies inside the root. That is looser
    // than install, which refuses a link at the name it wants to claim.
    fs::create_symlink(root / "d" / "good.png", root / "d" / "link-in.png");
    fs::create_symlink(root / "d" / "nowhere.png", root / "d" / "dangling.png");
    // The empty path is the root itself, a folder and therefore no regular file. A path that goes
    // on below a file, "d/good.png/x.png", counts as missing, as does a link to nothing.
    // "d/../d/good.png" climbs but stays inside and is accepted.
    struct Case {
        std::string path;
        std::string problem;
    } cases[] = {
        {"d/good.png", ""},
        {"deep/a/b/good.png", ""},
        {"d/altered.png", "content differs"},
        {"d/longer.png", "size differs"},
        {"d/gone.png", "missing"},
        {"nowhere/gone.png", "missing"},
        {"d/good.png/x.png", "missing"},
        {"d/dangling.png", "missing"},
        {"d/sub", "not a regular file"},
        {"d/fifo", "not a regular file"},
        {"", "not a regular file"},
        {"out/good.png", "outside the root"},
        {"d/link-out.png", "outside the root"},
        {"../outside/good.png", "outside the root"},
        {(base / "outside" / "good.png").string(), "outside the root"},
        {"d/../../outside/good.png", "outside the root"},
        {"d/link-in.png", ""},
        {"inner/a/b/good.png", ""},
        {"d/./good.png", ""},
        {"d//good.png", ""},
        {"d/../d/good.png", ""},
        {std::string("d/good.png\0", 11), "not a valid path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(record_problem(root, c.path, size_of_good, digest_of_good), c.problem);
    }
    RecordChecker checker(root);
    // In the first round a path is checked after only those above it in the table; the second
    // round asks about each one after the checker has met all the others.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + " checked again");
            EXPECT_EQ(checker.problem(c.path, size_of_good, digest_of_good), c.problem);
        }
    }
}

// A folder that turns into a link between two records of one check: the second record is
// judged by where its path leads now, not by what the checker learnt of the folder.
TEST_F(Store, AFolderSwappedForALinkMidwayAcceptsNoRecordThroughIt) {
    const fs::path& root = store->root;
    fs::create_directories(base / "outside");
    struct Case {
        std::string folder;  // swapped
        std::string first, second;
    } cases[] = {
        {"d", "d/a.png", "d/b.png"},
        {"deep", "deep/a/b/a.png", "deep/a/b/b.png"},
    };
    // The second case swaps "deep", two levels above the folder that holds the files. Looking
    // again at the direct parent alone would not be enough there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        for (const auto& relative : {c.first, c.second}) {
            fs::create_directories((root / relative).parent_path());
            write_text_file(root / relative, PNG + "same");
        }
        const std::int64_t bytes = static_cast<std::int64_t>(PNG.size() + 4);
        const std::string sha256 = sha256_hex(PNG + "same");
        RecordChecker checker(root);
        // This answer is what teaches the checker that the folder is good, so the swap below has
        // something outdated to hit.
        EXPECT_EQ(checker.problem(c.first, bytes, sha256), "");
        // Moved outside whole, its old name now a link to it.
        fs::rename(root / c.folder, base / "outside" / c.folder);
        fs::create_directory_symlink(base / "outside" / c.folder, root / c.folder);
        // The files behind the link still have the right size and digest, so only their place can
        // be held against them. The first path is asked again because it had already been accepted
        // once.
        EXPECT_EQ(checker.problem(c.second, bytes, sha256), "outside the root");
        EXPECT_EQ(checker.problem(c.first, bytes, sha256), "outside the root");
    }
}

// The same within one batch of adoptions: the hook between two items swaps the folder.
TEST_F(Store, ABatchAdoptsNothingThroughAFolderSwappedForALinkMidway) {
    for (const char* asset : {"a", "b"})
        store->install(staged(PNG + "same"), {"d"}, std::string(asset) + ".png", "old", asset, "t");
    fs::create_directories(base / "outside");
    int calls = 0;
    const auto swap_after_first = [&] {
        // The second call falls between the two items: "a" has been adopted by then and "b" has
        // not been looked at yet.
        if (++calls != 2) return;
        fs::rename(store->root / "d", base / "outside" / "d");
        fs::create_directory_symlink(base / "outside" / "d", store->root / "d");
    };
    EXPECT_EQ(store->adopt_earlier_copies("new", {{"a", "t"}, {"b", "t"}}, swap_after_first),
              (std::unordered_set<std::string>{"a"}));
    // The adoption of "a" stands, since its file was in place when it was judged; for "b" not even
    // a record was written.
    EXPECT_FALSE(store->recorded("new", "b"));
}

TEST_F(Store, RecordsSurviveReopening) {
    install(PNG, {}, "keep.png", "k");
    store->note_failure("snap", "f", "f.png", "broken");
    // The new store is opened before the assignment closes the old one, so for a moment two
    // connections share the manifest.
    store = std::make_unique<BackupStore>(base / "dest");
    EXPECT_TRUE(store->completed("snap", "k"));
    EXPECT_TRUE(store->failed("snap", "f"));
}

TEST_F(Store, OtherProgramCreatingFilesMeanwhileKeepsItsFiles) {
    // Another program claims "race.png", "race (1).png", ... exclusively while we install the
    // same name; every one of its files must keep its bytes and ours must all verify.
    std::atomic<bool> done = false;
    // Filled by the other thread alone and read here only after join, so it needs no lock.
    std::vector<std::string> theirs;
    std::thread other([&] {
        for (int n = 0; !done && n < 400; ++n) {
            std::string name = n == 0 ? "race.png" : "race (" + std::to_string(n) + ").png";
            fs::path path = store->root / name;
            // O_EXCL makes the call fail when the name exists, even if it is just our placeholder.
            // The other program therefore never writes into a file of ours, and the list holds
            // only names it created itself.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) continue;
            std::string bytes = "theirs " + name;
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(fd);
            theirs.push_back(name);
        }
    });
    std::set<fs::path> ours;
    for (int i = 0; i < 60; ++i) {
        ours.insert(install(PNG + std::to_string(i), {}, "race.png", "r" + std::to_string(i)));
    }
    // Set before join so that the other thread stops early when it has not used up its 400 names.
    done = true;
    other.join();
    // A set drops duplicates, so 60 entries mean that no two installs were given the same path.
    EXPECT_EQ(ours.size(), 60u);
    for (const auto& name : theirs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_text_file(store->root / name), "theirs " + name);
        EXPECT_EQ(ours.count(store->root / name), 0u);
    }
    // Checks each recorded size and digest against the disk, which would show a file of ours that
    // the other thread had overwritten.
    for (int i = 0; i < 60; ++i)
        EXPECT_TRUE(store->completed("snap", "r" + std::to_string(i)));
}

}  // namespace
}  // namespace kestrabel
