// A process that installs files is killed at random moments; whatever it left must hold.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/uuid.h"
#include "store/storage.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

struct Record {
    std::string asset, path, sha256;
    std::int64_t bytes = 0;
};

std::vector<Record> records(sqlite3* db) {
    std::vector<Record> out;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT asset, path, bytes, sha256 FROM downloads", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        auto text = [&](int i) {
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
        };
        out.push_back({text(0), text(1), text(3), sqlite3_column_int64(statement, 2)});
    }
    sqlite3_finalize(statement);
    return out;
}

// Starts the child, waits for its first install, lets it run a random while, kills it.
// Returns whether it was still running when killed.
bool run_and_kill(const fs::path& destination, int round, std::chrono::microseconds delay) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        const std::string round_text = std::to_string(round);
        ::execl(KILL_CHILD, KILL_CHILD, destination.c_str(), round_text.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    pollfd ready{pipe_fds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 60'000), 1) << "the child never finished its first install";
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(StoreKill, RecordsAndExistingFilesSurviveRandomKills) {
    const fs::path destination = fs::temp_directory_path() / ("kestrabel-kill-" + random_hex8());
    const std::map<std::string, std::string> planted = {{"k/sub/f.png", "planted first"},
                                                        {"k/sub/f (3).png", "planted third"}};
    {
        BackupStore store(destination);
        for (const auto& [path, bytes] : planted) {
            fs::create_directories((store.root / path).parent_path());
            write_text_file(store.root / path, bytes);
        }
    }
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    size_t last_count = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto delay = std::chrono::microseconds(random() % 40'000);
        ASSERT_TRUE(run_and_kill(destination, round, delay)) << "the child ended by itself";

        BackupStore store(destination);  // rolls back a transaction the kill cut short
        const auto found = records(store.db);
        EXPECT_GT(found.size(), last_count) << "no install finished in this round";
        last_count = found.size();
        std::set<std::string> paths;
        for (const auto& record : found) {
            SCOPED_TRACE(record.path);
            EXPECT_TRUE(paths.insert(record.path).second) << "two records name one file";
            EXPECT_EQ(planted.count(record.path), 0u) << "a planted file was taken over";
            EXPECT_EQ(record_problem(store.root, record.path, record.bytes, record.sha256), "");
            // The file holds the bytes of its own asset, not an empty placeholder.
            const std::string bytes = read_text_file(store.root / record.path);
            EXPECT_EQ(bytes.substr(8, record.asset.size() + 1), record.asset + "\n");
            EXPECT_FALSE(store.failed("acct", record.asset));
        }
        for (const auto& [path, bytes] : planted) {
            EXPECT_EQ(read_text_file(store.root / path), bytes);
        }
    }
    fs::remove_all(destination);
}

}  // namespace
}  // namespace kestrabel
