/*
 * Clicks links on a fixture page in a real browser and follows each transfer until its file is
 * saved, moved, cancelled or reported as failed. A click gives back a Download as soon as the
 * transfer has started; save_as, move_to and failure then wait for its end. Files live in two
 * places, the driver's download folder inside the browser profile and the test's own temporary
 * folder, and the tests compare both before and after. The browser is shared through a static
 * member, so the driver's folder may hold files of earlier tests and is judged by its changes, not
 * by being empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "common/sha256.h"
#include "common/uuid.h"
#include "driver/browser_fixture.h"
#include "temp_folder.h"

namespace kestrabel::testing {
namespace {

namespace fs = std::filesystem;

// What the caller throws from a check to pause; it must come back as it is.
struct Paused {
    int id;
};

class DownloadTest : public BrowserTest {
protected:
    // Must stay declared before folder_, which is initialised from its path.
    TempFolder temp_{"download"};
    Download click_for_download(const std::string& css, std::chrono::milliseconds limit = 20000ms,
                                const std::function<void()>& check = {}) {
        // The click runs inside expect_download, so a transfer that starts right at the click is
        // not missed. The limit and the check belong to the wait for the start; the transfer
        // itself has its own limit in save_as or failure.
        return page().expect_download([&] { page().locator(css).click(); }, limit, check);
    }
    // Every file in the driver's own download folders.
    static std::set<fs::path> own_copies() {
        std::set<fs::path> files;
        for (const auto& entry :
             fs::recursive_directory_iterator(browser_->profile_folder() / "downloads")) {
            // Takes whatever is not a folder, at any depth, so partial files count too.
            if (!entry.is_directory()) files.insert(entry.path());
        }
        return files;
    }
    // A stalled transfer holds a partial file, so that leaving nothing behind means something.
    Download stalled_download() {
        open("downloads.html");
        // Taken before the click: the first difference from this set is the partial file of the
        // stalled transfer, and expect_nothing_left later compares with the same set.
        before_ = own_copies();
        const Download download = click_for_download("#stall");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (own_copies() == before_ && std::chrono::steady_clock::now() < deadline)
            page().wait(50ms);
        // An EXPECT, since a fatal assertion cannot be used in a function that returns a value.
        EXPECT_NE(own_copies(), before_) << "the stalled transfer wrote nothing";
        return download;
    }
    // Needs before_ as stalled_download left it; without that call it would compare with an empty
    // set.
    void expect_nothing_left(const fs::path& target) {
        EXPECT_FALSE(fs::exists(target));
        // A directory iterator equals the default one when it has nothing to list, so this says
        // that the folder is empty.
        EXPECT_EQ(fs::directory_iterator(folder_), fs::directory_iterator());
        EXPECT_EQ(own_copies(), before_);
    }
    fs::path folder_ = temp_.path;
    std::set<fs::path> before_;
};

TEST_F(DownloadTest, AttachmentLinkAndScriptLinkAreSavedWithTheirNames) {
    open("downloads.html");
    struct Case {
        const char* link;
        const char* name;
        const char* body;
    } cases[] = {
        {"#attachment", "report.txt", "report body\n"},
        {"#scripted", "made.txt", "made by script"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const Download download = click_for_download(c.link);
        EXPECT_EQ(download.suggested_filename(), c.name);
        const fs::path target = folder_ / "saved.bin";
        download.save_as(target);
        // An empty text means that the transfer ended well.
        EXPECT_EQ(download.failure(), "");
        EXPECT_EQ(read_file(target), c.body);
        download.remove();
        // Both rounds save to the same path; without this the second could read the file of the
        // first.
        fs::remove(target);
    }
}

TEST_F(DownloadTest, TwoDownloadsInARowAreKeptApart) {
    open("downloads.html");
    const Download first = click_for_download("#attachment");
    const Download second = click_for_download("#second");
    EXPECT_EQ(first.suggested_filename(), "report.txt");
    EXPECT_EQ(second.suggested_filename(), "second.csv");
    // Saved in the opposite order to the clicks, so each handle has to find its own file and
    // cannot simply take the latest.
    second.save_as(folder_ / "b");
    first.save_as(folder_ / "a");
    EXPECT_EQ(read_file(folder_ / "a"), "report body\n");
    EXPECT_EQ(read_file(folder_ / "b"), "a,b\n1,2\n");
}

TEST_F(DownloadTest, DeletingTheDriversCopyRemovesItButNotTheSavedFile) {
    open("downloads.html");
    const Download download = click_for_download("#attachment");
    download.save_as(folder_ / "kept.txt");
    const size_t before = own_copies().size();
    download.remove();
    EXPECT_EQ(own_copies().size(), before - 1);
    EXPECT_TRUE(fs::exists(folder_ / "kept.txt"));
    // The saved file is still there, but save_as copies from the driver's file, and that is gone.
    EXPECT_THROW(download.save_as(folder_ / "again.txt"), std::runtime_error);
}

// Moved where the target shares the driver's file system, copied where it does not (/dev/shm
// is a memory file system of its own on Linux); either way the driver keeps no copy.
TEST_F(DownloadTest, MovingOutLeavesTheFileAtTheTargetAndNoCopyBehind) {
    open("downloads.html");
    std::vector<fs::path> targets{folder_ / "moved.txt"};
    struct stat shm {
    }, ours{};
    // Different device numbers mean different file systems, across which a rename fails and a copy
    // is needed. If either stat fails, the second target is left out and the test still covers the
    // first.
    const bool other_file_system =
        ::stat("/dev/shm", &shm) == 0 &&
        ::stat((browser_->profile_folder() / "downloads").c_str(), &ours) == 0 &&
        shm.st_dev != ours.st_dev;
    // /dev/shm is shared by the whole machine, so the random name keeps runs side by side from
    // meeting on one file.
    const fs::path elsewhere = fs::path("/dev/shm") / ("kestrabel-move-" + random_hex32());
    if (other_file_system) targets.push_back(elsewhere);
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target.string());
        const Download download = click_for_download("#attachment");
        ASSERT_EQ(download.failure(), "");  // ended: the driver's copy is there
        const size_t before = own_copies().size();
        download.move_to(target);
        EXPECT_EQ(read_file(target), "report body\n");
        EXPECT_EQ(own_copies().size(), before - 1);
        // After the move there is nothing left to delete, and deleting again must be harmless,
        // whereas saving again must fail.
        EXPECT_NO_THROW(download.remove());
        EXPECT_THROW(download.save_as(folder_ / "again.txt"), std::runtime_error);
    }
    std::error_code ignored;
    // The file does not exist where the second target was left out; the error code takes up any
    // failure, so cleaning up cannot throw.
    fs::remove(elsewhere, ignored);
}

// A moved file comes with the digest read while it arrived, over seconds for the trickle; a
// file copied to another file system (/dev/shm on Linux) and a broken transfer come with none.
TEST_F(DownloadTest, MovingOutHandsOverTheDigestOfTheFileMovedAndOfNoOther) {
    open("downloads.html");
    struct Case {
        const char* link;
        fs::path target;
        bool given;
    };
    std::vector<Case> cases = {{"#trickle", folder_ / "trickle.bin", true},
                               {"#attachment", folder_ / "report.txt", true},
                               {"#broken", folder_ / "broken.bin", false}};
    struct stat shm {
    }, ours{};
    const fs::path elsewhere = fs::path("/dev/shm") / ("kestrabel-digest-" + random_hex32());
    if (::stat("/dev/shm", &shm) == 0 &&
        ::stat((browser_->profile_folder() / "downloads").c_str(), &ours) == 0 &&
        shm.st_dev != ours.st_dev) {
        cases.push_back({"#attachment", elsewhere, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        const Download download = click_for_download(c.link);
        const std::optional<FileDigest> digest = download.move_to(c.target);
        ASSERT_EQ(digest.has_value(), c.given);
        // Without a digest there is nothing to compare: that is the expected outcome for the
        // broken transfer and for the copy to another file system.
        if (!digest) continue;
        EXPECT_EQ(download.failure(), "");
        EXPECT_EQ(digest->sha256, sha256_hex(read_file(c.target)));
        // The digest carries the facts of the file it was taken for; they must still match the
        // file at its target, that is, hold after the move.
        EXPECT_EQ(digest->file, file_facts(c.target));
    }
    EXPECT_EQ(read_file(folder_ / "trickle.bin"), std::string(3000, 't'));
    std::error_code ignored;
    fs::remove(elsewhere, ignored);
}

TEST_F(DownloadTest, ServerErrorFailsAtOnceWithTheBrowsersText) {
    open("downloads.html");
    const auto started = std::chrono::steady_clock::now();
    try {
        // The limit is twice the 60 seconds allowed below, so running into it could not pass for a
        // prompt failure.
        click_for_download("#server-error", 120000ms);
        FAIL() << "a refused download was reported as started";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("/files/error"));
        EXPECT_THAT(error.what(), ::testing::HasSubstr("(ERR_"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(DownloadTest, BrokenOffTransferReportsAFailureAndWritesNothing) {
    open("downloads.html");
    const Download download = click_for_download("#broken");
    const fs::path target = folder_ / "broken.bin";
    // Does not throw for a transfer that broke off: the reason has to be read from failure(). A
    // stall or a throwing check, by contrast, does come out of save_as as an exception.
    download.save_as(target);
    EXPECT_NE(download.failure(), "");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DownloadTest, SiteErrorPagesFailAtOnceNamingTheStatus) {
    struct Case {
        const char* link;
        const char* expected;
    } cases[] = {
        {"#missing", "The site answered 404 instead of a file."},
        {"#failing", "The site answered 500 instead of a file."},
        {"#moved", "The site answered 404 instead of a file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // Opened again in each round, since the link before may have taken the page to the site's
        // error page.
        open("downloads.html");
        const auto limit = 120000ms;
        const auto started = std::chrono::steady_clock::now();
        try {
            click_for_download(c.link, limit);
            // Adds a failure and goes on, so the remaining links are still tried; FAIL would leave
            // the test.
            ADD_FAILURE() << "an error page was taken for a download";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.expected);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
    }
}

TEST_F(DownloadTest, AnOrdinaryPageOnTheWayToTheFileIsNoFailure) {
    open("downloads.html");
    // The page on the way is answered without an error status, so the wait goes on until the file
    // itself starts.
    const Download download = click_for_download("#via-page");
    EXPECT_EQ(download.suggested_filename(), "report.txt");
    download.save_as(folder_ / "report.txt");
    EXPECT_EQ(read_file(folder_ / "report.txt"), "report body\n");
}

TEST_F(DownloadTest, StalledTransferIsCancelledAtItsLimitAndLeavesNothing) {
    const Download download = stalled_download();
    const fs::path target = folder_ / "stall.bin";
    try {
        download.save_as(target, 1500ms);
        FAIL() << "a stalled transfer was saved";
    } catch (const std::runtime_error& error) {
        // The limit of 1500 ms appears in the text as 1.5 seconds. The same text stays with the
        // download as its failure, read again below.
        EXPECT_STREQ(error.what(), "The download stopped: no data arrived for 1.5 seconds.");
    }
    expect_nothing_left(target);
    EXPECT_EQ(download.failure(), "The download stopped: no data arrived for 1.5 seconds.");
}

TEST_F(DownloadTest, ASlowTransferThatKeepsSendingOutlastsTheStallLimit) {
    open("downloads.html");
    const Download download = click_for_download("#trickle");
    const auto started = std::chrono::steady_clock::now();
    // The limit runs from the last data received, not from the start: the whole transfer takes
    // more than 1.5 seconds and still passes with a limit of one second.
    download.save_as(folder_ / "trickle.bin", 1000ms);
    // Guards the test itself: a quick transfer would pass without showing anything about the
    // limit.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms) << "the transfer was not slow";
    EXPECT_EQ(download.failure(1000ms), "");
    EXPECT_EQ(read_file(folder_ / "trickle.bin"), std::string(3000, 't'));
}

TEST_F(DownloadTest, ACheckThatThrowsStopsTheTransferAndComesOutUnchanged) {
    const Download download = stalled_download();
    const fs::path target = folder_ / "stall.bin";
    const auto limit = 120000ms;
    const auto started = std::chrono::steady_clock::now();
    int checks = 0;
    try {
        download.save_as(target, limit, [&] {
            // The check is called again and again during the wait. Paused does not derive from
            // std::exception, so a handler for that type on the way would not catch it. The count
            // of exactly 5 below shows that no check runs after the one that threw.
            if (++checks == 5) throw Paused{42};
        });
        FAIL() << "a stalled transfer was saved";
    } catch (const Paused& paused) {
        EXPECT_EQ(paused.id, 42);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
    EXPECT_EQ(checks, 5);
    expect_nothing_left(target);
    EXPECT_EQ(download.failure(), "canceled");
}

TEST_F(DownloadTest, ACheckThatThrowsWhileWaitingForTheStartComesOutUnchanged) {
    open("downloads.html");
    const auto limit = 120000ms;
    const auto started = std::chrono::steady_clock::now();
    int checks = 0;
    try {
        // This link starts no download, so the throwing check is the one thing that can end the
        // wait before its two minutes.
        click_for_download("#nothing", limit, [&] {
            if (++checks == 3) throw Paused{7};
        });
        FAIL() << "a download appeared from nowhere";
    } catch (const Paused& paused) {
        EXPECT_EQ(paused.id, 7);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
    // Still usable for the next file.
    EXPECT_EQ(click_for_download("#attachment").suggested_filename(), "report.txt");
}

TEST_F(DownloadTest, CancelStopsARunningTransferAndLeavesAFinishedOneAlone) {
    const Download stalled = stalled_download();
    stalled.cancel();
    EXPECT_EQ(stalled.failure(1000ms), "canceled");
    expect_nothing_left(folder_ / "stall.bin");

    const Download finished = click_for_download("#attachment");
    EXPECT_EQ(finished.failure(), "");
    // The transfer has already ended, so there is nothing to stop; the driver's file must stay and
    // can still be saved below.
    finished.cancel();
    finished.save_as(folder_ / "report.txt");
    EXPECT_EQ(read_file(folder_ / "report.txt"), "report body\n");
}

TEST_F(DownloadTest, SuggestedNamesWithPathCharactersStayPlainNames) {
    open("downloads.html");
    for (const char* link : {"#sneaky", "#backslash"}) {
        SCOPED_TRACE(link);
        // A name may be joined to a folder by the caller: a separator or ".." would lead out of
        // that folder, and an empty name would mean the folder itself.
        const std::string name = click_for_download(link).suggested_filename();
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find('\\'), std::string::npos);
        EXPECT_NE(name, "..");
        EXPECT_FALSE(name.empty());
    }
}

TEST_F(DownloadTest, NoDownloadWithinTheLimitIsATimeout) {
    open("downloads.html");
    try {
        click_for_download("#nothing", 500ms);
        FAIL() << "a download appeared from nowhere";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("500 ms"));
        EXPECT_THAT(error.what(), ::testing::HasSubstr("download"));
    }
}

// Both kinds of slash separate components: "../../etc/passwd" gives "passwd". Where nothing usable
// is left, as with "folder/", "." or "..", the name is "download". Control characters are dropped,
// spaces are trimmed at the ends but kept inside, and letters beyond ASCII stay as they are.
TEST(PlainFileName, KeepsOnlyTheLastComponentOfAName) {
    struct Case {
        const char* suggested;
        const char* expected;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\Windows\\evil.bat", "evil.bat"},
        {"folder/", "download"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"name\x01with\ncontrols.txt", "namewithcontrols.txt"},
        {"  spaced name.txt  ", "spaced name.txt"},
        {"Grüße 東京.png", "Grüße 東京.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(plain_file_name(c.suggested), c.expected);
    }
}

}  // namespace
}  // namespace kestrabel::testing
