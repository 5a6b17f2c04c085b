// A process that installs files is killed, at random moments and right before or after the
// commit of a record; whatever it left must hold.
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
#include "store/storage.h"
#include "support/manifest_access.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8);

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

// How a round ends the child: the test kills it a random while after its first install, or
// it kills itself in its Nth install just before or just after the record's commit.
struct Ending {
    std::string mode;  // "random", "before-commit" or "after-commit"
    long install = 0;
    std::chrono::microseconds delay{0};
};

// Waits for the child's first line, or (line false) for its end; false after 60 s.
bool wait_for_child(int from_child, bool line) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[64];
    while (std::chrono::steady_clock::now() < limit) {
        pollfd ready{from_child, POLLIN, 0};
        if (::poll(&ready, 1, 1000) != 1) continue;
        const ssize_t n = ::read(from_child, buffer, sizeof buffer);
        if (n > 0 && line) return true;
        if (n == 0) return !line;
    }
    return false;
}

// Starts the child and ends the round as asked. Returns whether the child died of SIGKILL.
bool run_round(const fs::path& destination, int round, const Ending& ending) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        const std::string round_text = std::to_string(round);
        const std::string install_text = std::to_string(ending.install);
        ::execl(KILL_CHILD, KILL_CHILD, destination.c_str(), round_text.c_str(),
                ending.mode.c_str(), install_text.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    EXPECT_TRUE(wait_for_child(pipe_fds[0], true)) << "the child never finished its first install";
    if (ending.mode == "random") {
        std::this_thread::sleep_for(ending.delay);
    } else {
        EXPECT_TRUE(wait_for_child(pipe_fds[0], false)) << "the child never killed itself";
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The asset of a file the child wrote whole: its header, "asset-R-I\n", then the letter of
// I only. Empty for anything else, such as a placeholder or a part of a download.
std::string whole_download(const std::string& bytes) {
    const size_t newline = bytes.find('\n', PNG.size());
    if (!bytes.starts_with(PNG) || newline == std::string::npos) return {};
    const std::string asset = bytes.substr(PNG.size(), newline - PNG.size());
    const size_t dash = asset.rfind('-');
    if (!asset.starts_with("asset-") || dash == std::string::npos) return {};
    const char letter = static_cast<char>('a' + std::stol(asset.substr(dash + 1)) % 26);
    const bool filled = bytes.find_first_not_of(letter, newline + 1) == std::string::npos;
    return filled ? asset : std::string();
}

std::vector<Ending> endings(std::mt19937& random) {
    std::vector<Ending> out;
    for (int round = 0; round < 48; ++round) {
        const char* const modes[] = {"random", "before-commit", "random", "after-commit"};
        out.push_back({modes[round % 4], 1 + static_cast<long>(random() % 6),
                       std::chrono::microseconds(random() % 40'000)});
    }
    return out;
}

TEST(StoreKill, RecordsAndExistingFilesSurviveKillsAroundEveryStep) {
    const TempFolder temp("kill");
    const fs::path destination = temp.path / "backup";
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
    int round = 0;
    for (const auto& ending : endings(random)) {
        SCOPED_TRACE("round " + std::to_string(round) + ", " + ending.mode + " " +
                     std::to_string(ending.install));
        ASSERT_TRUE(run_round(destination, round++, ending)) << "the child ended by itself";

        BackupStore store(destination);  // rolls back a transaction the kill cut short
        const auto found = records(ManifestAccess::of(store));
        EXPECT_GT(found.size(), last_count) << "no install finished in this round";
        last_count = found.size();
        std::set<std::string> paths, assets;
        for (const auto& record : found) {
            SCOPED_TRACE(record.path);
            EXPECT_TRUE(paths.insert(record.path).second) << "two records name one file";
            assets.insert(record.asset);
            EXPECT_EQ(planted.count(record.path), 0u) << "a planted file was taken over";
            EXPECT_EQ(record_problem(store.root, record.path, record.bytes, record.sha256), "");
            // The file holds the bytes of its own asset, not an empty placeholder.
            EXPECT_EQ(whole_download(read_text_file(store.root / record.path)), record.asset);
            EXPECT_FALSE(store.failed("acct", record.asset));
        }
        for (const auto& [path, bytes] : planted) {
            EXPECT_EQ(read_text_file(store.root / path), bytes);
        }
        // Besides staging files, a kill may leave only a whole download that was in place
        // but not yet recorded: never an empty placeholder or a part of a file.
        size_t unrecorded = 0;
        for (auto it = fs::recursive_directory_iterator(store.root);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = it->path().lexically_relative(store.root).string();
            SCOPED_TRACE(relative);
            if (it->path() == store.state) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory() && !it->is_symlink()) {
                EXPECT_TRUE(relative == "k" || relative == "k/sub");
                continue;
            }
            ASSERT_TRUE(it->is_regular_file() && !it->is_symlink());
            if (paths.count(relative) || planted.count(relative)) continue;
            const std::string asset = whole_download(read_text_file(it->path()));
            EXPECT_NE(asset, "") << "a leftover of " << it->file_size() << " bytes";
            EXPECT_EQ(assets.count(asset), 0u) << "a recorded asset is in place twice";
            ++unrecorded;
        }
        EXPECT_LE(unrecorded, static_cast<size_t>(round)) << "more leftovers than kills";
    }
}

}  // namespace
}  // namespace kestrabel
