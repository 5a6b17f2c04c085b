#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "common/csv.h"
#include "common/errors.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

class AtomicReplace : public ::testing::Test {
protected:
    TempFolder temp_{"atomic"};
    fs::path dir = temp_.path;
    fs::path target = dir / "queue.json";
};

TEST_F(AtomicReplace, ReplacesAndLeavesNoTemporaryFile) {
    atomic_replace(target, "old");
    atomic_replace(target, "new");
    EXPECT_EQ(read_text_file(target), "new");
    EXPECT_FALSE(fs::exists(dir / "queue.json.tmp"));
}

TEST_F(AtomicReplace, PiecesAreWrittenInOrder) {
    const std::string_view pieces[] = {"{\"a\": ", "", "\"ü\"", "}"};
    atomic_replace(target, pieces);
    EXPECT_EQ(read_text_file(target), "{\"a\": \"ü\"}");
    atomic_replace(target, std::span<const std::string_view>());
    EXPECT_EQ(read_text_file(target), "");
    EXPECT_FALSE(fs::exists(dir / "queue.json.tmp"));
}

TEST_F(AtomicReplace, ReplaceIfChangesTheTargetOnlyWhenTheCheckConfirms) {
    struct Case {
        const char* what;
        bool (*check)();
        bool throws;
        const char* expected;
    };
    const Case cases[] = {
        {"confirmed", [] { return true; }, false, "new text"},
        {"refused", [] { return false; }, false, "old"},
        {"check failed", []() -> bool { throw std::runtime_error("no digest"); }, true, "old"},
    };
    const std::string_view pieces[] = {"new ", "text"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        atomic_replace(target, "old");
        if (c.throws) {
            EXPECT_THROW(atomic_replace_if(target, pieces, c.check), std::runtime_error);
        } else {
            EXPECT_EQ(atomic_replace_if(target, pieces, c.check), c.check());
        }
        EXPECT_EQ(read_text_file(target), c.expected);
        EXPECT_FALSE(fs::exists(dir / "queue.json.tmp"));
    }
    // A failed write on the other thread reaches the caller.
    EXPECT_THROW(atomic_replace_if(dir / "missing" / "x.json", pieces, [] { return true; }),
                 FileSystemError);
}

// A disk that fills up after a few kilobytes: the write fails midway, in a child process
// so the file-size limit does not touch the test runner.
TEST_F(AtomicReplace, WriteFailingMidwayLeavesTheOldDocument) {
    atomic_replace(target, "the old document");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            atomic_replace(target, std::string(1 << 20, 'x'));
        } catch (const FileSystemError&) {
            ::_exit(7);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "the failed write must be reported";
    EXPECT_EQ(read_text_file(target), "the old document");
    EXPECT_FALSE(fs::exists(dir / "queue.json.tmp"));
}

// A file planted under the name the program writes, or under its temporary sibling, must not
// carry the write to a file elsewhere: the write is refused and the other file keeps its bytes.
TEST_F(AtomicReplace, WritesThroughAPlantedLinkAreRefused) {
    struct Case {
        const char* what;
        const char* planted;  // the name the link takes in dir
        bool hard;            // a hard link rather than a symbolic one
        void (*write)(const fs::path& target);
    };
    const Case cases[] = {
        {"replace through the temporary file", "queue.json.tmp", false,
         [](const fs::path& t) { atomic_replace(t, "new"); }},
        {"checked replace through the temporary file", "queue.json.tmp", false,
         [](const fs::path& t) {
             const std::string_view pieces[] = {"new"};
             atomic_replace_if(t, pieces, [] { return true; });
         }},
        {"replace through a hard-linked temporary file", "queue.json.tmp", true,
         [](const fs::path& t) { atomic_replace(t, "new"); }},
        {"direct write", "queue.json", false, [](const fs::path& t) { write_text_file(t, "new"); }},
        {"direct write to a hard link", "queue.json", true,
         [](const fs::path& t) { write_text_file(t, "new"); }},
        {"appended row", "queue.json", false,
         [](const fs::path& t) { append_csv_row(t, {"new"}); }},
        {"appended row to a hard link", "queue.json", true,
         [](const fs::path& t) { append_csv_row(t, {"new"}); }},
    };
    TempFolder elsewhere("elsewhere");
    const fs::path outside = elsewhere.path / "precious.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        atomic_replace(outside, "precious");
        fs::remove(target);
        if (c.hard)
            fs::create_hard_link(outside, dir / c.planted);
        else
            fs::create_symlink(outside, dir / c.planted);
        try {
            c.write(target);
            ADD_FAILURE() << "the write went ahead";
        } catch (const FileSystemError& error) {
            EXPECT_EQ(error.what(), "Refusing to write " + (dir / c.planted).string() +
                                        ": it is a link or not a plain file.");
        }
        EXPECT_EQ(read_text_file(outside), "precious");
        fs::remove(dir / c.planted);
    }
}

// A link to nowhere would otherwise create the file it points to.
TEST_F(AtomicReplace, ADanglingLinkCreatesNothing) {
    TempFolder elsewhere("elsewhere");
    fs::create_symlink(elsewhere.path / "created.txt", target);
    EXPECT_THROW(write_text_file(target, "new"), FileSystemError);
    EXPECT_THROW(append_csv_row(target, {"new"}), FileSystemError);
    EXPECT_FALSE(fs::exists(elsewhere.path / "created.txt"));
}

// A pipe in a file's place is refused at once rather than waited on.
TEST_F(AtomicReplace, APipeInTheFilesPlaceIsRefused) {
    ASSERT_EQ(::mkfifo(temp_sibling(target).c_str(), 0600), 0);
    EXPECT_THROW(atomic_replace(target, "new"), FileSystemError);
}

// A run killed midway leaves its temporary file behind; the next write replaces it.
TEST_F(AtomicReplace, ALeftoverTemporaryFileIsReplaced) {
    atomic_replace(target, "old");
    write_text_file(temp_sibling(target), "half a document from a killed run, longer than new");
    atomic_replace(target, "new");
    EXPECT_EQ(read_text_file(target), "new");
    EXPECT_FALSE(fs::exists(temp_sibling(target)));
}

TEST_F(AtomicReplace, UnwritableFolderRaisesAFileSystemError) {
    EXPECT_THROW(atomic_replace(dir / "missing" / "x.json", "text"), FileSystemError);
}

// Killed at random moments, a writer leaves one whole document, never an empty or torn one.
TEST_F(AtomicReplace, KilledWriterLeavesAWholeDocument) {
    const std::string a(200000, 'a');
    const std::string b(300000, 'b');
    atomic_replace(target, a);
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i)
                atomic_replace(target, i % 2 ? a : b);
        }
        ::usleep(1000 + random() % 20000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string now = read_text_file(target);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Under a umask that lets everyone read, what the program writes is still the user's alone:
// the state it keeps names every cloud file.
TEST_F(AtomicReplace, WhatTheProgramWritesIsTheUsersAloneWhateverTheUmask) {
    const mode_t was = ::umask(0);
    atomic_replace(dir / "replaced.json", "{}");
    write_text_file(dir / "report.html", "<p>names</p>");
    append_text_file(dir / "failures.csv", "row\r\n");
    append_csv_row(dir / "log.csv", {"a", "b"});
    write_csv_report(dir / "report.csv", {"Name"}, {{"secret.psd"}});
    const fs::path state = open_state_folder(dir / "new" / "Backup");
    create_private_folders(state / "selections" / "abc");
    ::umask(was);
    for (const char* name :
         {"replaced.json", "report.html", "failures.csv", "log.csv", "report.csv"})
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    EXPECT_EQ(state, dir / "new" / "Backup" / ".adobe-backup");
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(state / "selections"), 0700u);
    EXPECT_EQ(mode_of(state / "selections" / "abc"), 0700u);
    // The destination is the person's folder, made as any folder is.
    EXPECT_EQ(mode_of(dir / "new" / "Backup"), 0777u);
}

TEST_F(AtomicReplace, AStateFolderLeftOpenToOthersIsNarrowedAndItsFilesLeftAlone) {
    const fs::path state = dir / ".adobe-backup";
    const mode_t destination = mode_of(dir);
    fs::create_directory(state);
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    write_text_file(state / "queue.json", "{}");
    ASSERT_EQ(::chmod((state / "queue.json").c_str(), 0644), 0);
    EXPECT_EQ(open_state_folder(dir), state);
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(state / "queue.json"), 0644u);
    EXPECT_EQ(mode_of(dir), destination) << "the destination is left as it was";

    // A file in the folder's place is no folder.
    fs::remove_all(state);
    write_text_file(state, "");
    EXPECT_THROW(open_state_folder(dir), fs::filesystem_error);
}

}  // namespace
}  // namespace kestrabel
