// A scan and a download phase are killed at random moments; the next run must finish, and
// what it leaves must be what an uninterrupted run leaves: nothing lost, nothing recorded
// without its file, nothing overwritten, no signed-in profile left behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "automation/express_queue.h"
#include "automation/inventory.h"
#include "common/json_io.h"
#include "common/paths.h"
#include "store/storage.h"
#include "support/simulator.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Simulator;

// Builds the simulated account: three folders of four files each, plus one file at the top level,
// 13 files in all. Even numbers become .png and odd ones .pdf, so "file 1-2.png" sits in "Folder
// 1" with a size of 22000. expected_files() spells out the same names, so the two must change
// together.
Json kill_tree() {
    Json items = Json::array();
    for (int f = 0; f < 3; ++f) {
        Json files = Json::array();
        for (int i = 0; i < 4; ++i) {
            files.push_back({{"name", "file " + std::to_string(f) + "-" + std::to_string(i) +
                                          (i % 2 ? ".pdf" : ".png")},
                             {"size", 20000 + 1000 * i}});
        }
        items.push_back({{"name", "Folder " + std::to_string(f)}, {"items", files}});
    }
    items.push_back({{"name", "top.png"}, {"size", 3000}});
    return {{"session", {{"signed_in", true}, {"view", "list"}}}, {"items", items}};
}

// Adding 10 keeps the suffix at two digits, so the last group of the id stays 12 digits long:
// project_id(3) ends in 000000000113. This holds for n from 0 to 89.
std::string project_id(int n) {
    return "urn:aaid:sc:US:00000000-0000-4000-8000-0000000001" + std::to_string(10 + n);
}

// Six projects with every export kind, and a source document that lists them.
Json projects_tree() {
    Json items = Json::array();
    for (int n = 0; n < 6; ++n) {
        items.push_back(
            {{"name", "Project " + std::to_string(n)},
             {"id", project_id(n)},
             {"express", {{"formats", {"PSD", "PNG", "PDF Standard", "MP4", "PPTX"}}}}});
    }
    return {{"session", {{"signed_in", true}, {"view", "list"}}}, {"items", items}};
}

// The ids and names must match projects_tree(), because they tie each listed entry to its
// simulated project. The snapshot value returns with an "express-" prefix in the Express test,
// where the records are looked up.
Json projects_source() {
    Json unsupported = Json::array();
    for (int n = 0; n < 6; ++n) {
        unsupported.push_back({{"id", project_id(n)},
                               {"name", "Project " + std::to_string(n)},
                               {"type", "Adobe Express"},
                               {"folders", Json::array()}});
    }
    return {{"version", 1},
            {"snapshot", "fedcba9876543210fedcba9876543210"},
            {"files", Json::array()},
            {"unsupported", unsupported}};
}

// Keys have the form name@folders, as listed() builds them, for example "file 1-2.png@Folder 1". A
// top-level file has nothing after the @.
std::set<std::string> expected_files() {
    std::set<std::string> names{"top.png@"};
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < 4; ++i)
            names.insert("file " + std::to_string(f) + "-" + std::to_string(i) +
                         (i % 2 ? ".pdf" : ".png") + "@Folder " + std::to_string(f));
    return names;
}

// Owns one child process and the read end of a pipe attached to its standard output. pid_ is above
// zero while the child still has to be reaped, and zero once wait() has done so.
class KillChild {
public:
    // Starts the child with its own temporary folder, so its browser profiles land there.
    KillChild(const std::string& mode, const fs::path& destination, const std::string& args,
              const fs::path& temp, const std::string& source = "") {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        // Only the child runs this branch. TMPDIR is therefore changed for the child alone, and
        // execl replaces the process, so the exit with 127 is reached only if the program could
        // not be started.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("TMPDIR", temp.c_str(), 1);
            if (source.empty()) {
                ::execl(KILL_CHILD, KILL_CHILD, mode.c_str(), destination.c_str(), args.c_str(),
                        nullptr);
            } else {
                ::execl(KILL_CHILD, KILL_CHILD, mode.c_str(), destination.c_str(), args.c_str(),
                        source.c_str(), nullptr);
            }
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own copy of the write end by now. Without that, the pipe would
        // never report its end when the child dies, and started() would sit out its whole limit.
        out_ = out[0];
    }
    // Covers a test that leaves early through a failed assertion: a child not yet waited for is
    // killed and reaped, so it can't outlive the test.
    ~KillChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // Whether the child said it has its page, within the limit.
    bool started(std::chrono::milliseconds limit) {
        pollfd wait{out_, POLLIN, 0};
        std::string text;
        // Output is gathered across reads because a pipe may deliver the word in pieces, such as
        // "sta" and then "rted".
        while (text.find("started") == std::string::npos &&
               ::poll(&wait, 1, int(limit.count())) > 0) {
            char buffer[256];
            const ssize_t got = ::read(out_, buffer, sizeof buffer);
            // Zero means the child closed its output, usually by exiting, and a negative value is
            // a read error. Either way the word can no longer arrive.
            if (got <= 0) break;
            text.append(buffer, std::size_t(got));
        }
        return text.find("started") != std::string::npos;
    }
    // SIGKILL can't be caught, so the child gets no chance to tidy up. Call this before wait():
    // afterwards pid_ is 0, which kill() takes as the caller's whole process group.
    void kill() { ::kill(pid_, SIGKILL); }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Tells the destructor there is nothing left to kill, since the system may give a reaped
        // process id to another process.
        pid_ = 0;
        // A child ended by a signal gives -1, so it can't be mistaken for a normal exit with code
        // 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
};

struct Record {
    std::string asset, path, sha256;
    std::int64_t bytes = 0;
};

// Reads the manifest rows of one snapshot. A manifest that can't be opened gives an empty list,
// which the tests then notice as missing assets.
std::vector<Record> records(const fs::path& destination, const std::string& snapshot) {
    sqlite3* db = nullptr;
    std::vector<Record> out;
    const std::string file = path_text(destination / ".adobe-backup" / "manifest.sqlite3");
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it has to be closed as well.
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT asset, path, bytes, sha256 FROM downloads WHERE account = ?", -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, snapshot.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        auto text = [&](int i) {
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
        };
        // The fields follow the order in Record, not in the query: column 3, the hash, comes
        // before column 2, the byte count.
        out.push_back({text(0), text(1), text(3), sqlite3_column_int64(statement, 2)});
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

// The assets recorded under the snapshot, each checked to be safely on disk.
std::set<std::string> verified_assets(const fs::path& destination, const std::string& snapshot) {
    std::set<std::string> recorded;
    const fs::path root = resolve_path(destination);
    for (const Record& record : records(destination, snapshot)) {
        SCOPED_TRACE(record.path);
        // An empty answer means no problem. EXPECT lets the loop go on, so one run reports each
        // bad record, with its path from the trace.
        EXPECT_EQ(record_problem(root, record.path, record.bytes, record.sha256), "");
        recorded.insert(record.asset);
    }
    return recorded;
}

// Turns an inventory into name@folders keys, joining nested folders with a slash. A set would hide
// an entry listed twice, so the ids are checked for repeats separately.
std::set<std::string> listed(const Json& inventory) {
    std::set<std::string> names;
    std::set<std::string> ids;
    for (const auto& item : inventory["files"]) {
        std::string folders;
        for (const auto& f : item["folders"])
            folders += (folders.empty() ? "" : "/") + f.get<std::string>();
        names.insert(item["name"].get<std::string>() + "@" + folders);
        EXPECT_TRUE(ids.insert(item["id"].get<std::string>()).second) << "recorded twice";
    }
    return names;
}

// Profile folders left in the children's temporary folder once one more program launched.
std::vector<fs::path> leftovers(const fs::path& temp, const std::string& args) {
    // This launch runs to its end before the folder is read, so profiles left by killed children
    // count as leftovers only if they outlast it. The folder serves as both destination and
    // TMPDIR.
    KillChild next("launch", temp, args, temp);
    EXPECT_EQ(next.wait(), 0);
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp))
        found.push_back(entry.path());
    return found;
}

class AutomationKill : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st;
        // Skipping returns from SetUp before the simulator starts, and the test body doesn't run.
        if (::stat("/usr/bin/chromium", &st) != 0) GTEST_SKIP() << "no chromium";
        start(kill_tree());
    }
    // May be called again to swap the tree. args_ is rebuilt each time because it belongs to the
    // new simulator, and every child started later receives it.
    void start(const Json& tree) {
        sim_ = std::make_unique<Simulator>(tree, "kill");
        args_ = Json(sim_->browser_args()).dump();
    }

    // Runs the mode `rounds` times, each killed after a random delay, then once to the end.
    void kill_rounds(const std::string& mode, int rounds, std::chrono::milliseconds longest,
                     const std::string& source = "") {
        // The fixed seed repeats the same delays on each run with the same number of rounds. Where
        // a kill lands still depends on how fast the child works.
        std::mt19937 random(20261215u + unsigned(rounds));
        std::uniform_int_distribution<int> delay(0, int(longest.count()));
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            KillChild child(mode, dest_.path, args_, temp_.path, source);
            // The delay counts from the child's start message, so even a delay of 0 kills a child
            // that has got that far.
            ASSERT_TRUE(child.started(60s));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
            child.kill();
            // Reaping makes sure the killed process is gone before the next one works on the same
            // destination.
            child.wait();
        }
        KillChild last(mode, dest_.path, args_, temp_.path, source);
        ASSERT_EQ(last.wait(), 0) << mode << " did not finish after the kills";
    }

    std::unique_ptr<Simulator> sim_;
    std::string args_;
    // Both folders last for the whole test, so each round picks up what the killed one before it
    // left behind.
    TempFolder dest_{"kill-dest"};
    TempFolder temp_{"kill-temp"};
};

TEST_F(AutomationKill, AScanKilledAtRandomMomentsFinishesWithTheWholeTreeOnce) {
    kill_rounds("scan", 10, 12000ms);
    const Json inventory = read_inventory(dest_.path / ".adobe-backup" / "queue.json");
    EXPECT_EQ(listed(inventory), expected_files());
    // The tree has four listings to complete: the top level and three folders.
    EXPECT_EQ(inventory["scan_state"]["completed"].size(), 4u);
    EXPECT_TRUE(inventory["scan_errors"].empty());
    EXPECT_TRUE(leftovers(temp_.path, args_).empty()) << "a browser profile was left behind";
}

TEST_F(AutomationKill, ADownloadPhaseKilledAtRandomMomentsLosesAndOverwritesNothing) {
    KillChild scan("scan", dest_.path, args_, temp_.path);
    ASSERT_EQ(scan.wait(), 0);
    // Takes the name and folder of a file in the simulated tree, so the download meets a path that
    // is already occupied.
    const fs::path mine = dest_.path / "Folder 0" / "file 0-0.png";
    fs::create_directories(mine.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // any child starts.
    std::ofstream(mine) << "the user's own file";

    kill_rounds("download", 10, 8000ms);
    const Json queue = read_inventory(dest_.path / ".adobe-backup" / "queue.json");
    const std::string snapshot = queue["snapshot"];
    const std::set<std::string> recorded = verified_assets(dest_.path, snapshot);
    // Every queued file must be recorded, including the one whose name the user's file already
    // holds.
    for (const auto& item : queue["files"])
        EXPECT_TRUE(recorded.count(item["id"].get<std::string>())) << item["name"];
    std::ifstream in(mine);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own file");
    EXPECT_TRUE(leftovers(temp_.path, args_).empty()) << "a browser profile was left behind";
}

TEST_F(AutomationKill, AnExpressPhaseKilledAtRandomMomentsLosesAndOverwritesNothing) {
    start(projects_tree());
    // Placed beside the temporary folder, not in it, because leftovers() reports everything it
    // finds there. The process id keeps parallel runs apart.
    const fs::path source =
        temp_.path.parent_path() / ("kill-source-" + std::to_string(::getpid()));
    std::ofstream(source) << projects_source().dump(2);
    const Json first = {{"id", project_id(0)}, {"name", "Project 0"}};
    const fs::path mine = dest_.path / project_folder(first) / "editable.psd";
    fs::create_directories(mine.parent_path());
    std::ofstream(mine) << "the user's own file";

    kill_rounds("express", 10, 10000ms, source.string());
    const std::string snapshot = "express-fedcba9876543210fedcba9876543210";
    const std::set<std::string> recorded = verified_assets(dest_.path, snapshot);
    for (int n = 0; n < 6; ++n) {
        // Assets are recorded per project and kind, as the project id followed by a suffix such as
        // ":psd".
        for (const char* kind : {"psd", "png", "mp4", "pptx"}) {
            EXPECT_TRUE(recorded.count(project_id(n) + ":" + kind)) << n << " " << kind;
        }
    }
    std::ifstream in(mine);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own file");
    fs::remove(source);
    EXPECT_TRUE(leftovers(temp_.path, args_).empty()) << "a browser profile was left behind";
}

}  // namespace
}  // namespace kestrabel
