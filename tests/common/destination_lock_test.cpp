/*
 * Checks that a backup folder is locked against other processes but not against the process that
 * already has it. Holder starts a second program that takes the lock, and refusal() tries to take
 * it from the test's own process and hands back the error text. The tests play these two against
 * each other, then read the lock file to see whom it names.
 */
#include "common/destination_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/atomic_file.h"
#include "common/json_io.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

// A second program that takes the lock and holds it until it is killed.
class Holder {
public:
    // Starts the program with its standard output on a pipe and waits for its first four letters,
    // so the lock is settled when the constructor returns. The parent closes its own write end
    // before reading. Otherwise a child that dies without a word, for instance when the exec
    // fails, would leave the read waiting for ever.
    explicit Holder(const fs::path& destination) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(LOCK_HOLDER, LOCK_HOLDER, destination.c_str(), "scheduled-backup", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The fifth byte stays zero and ends the string. A pipe may deliver "he" and then "ld",
        // hence the loop; end of file or an error leaves a shorter text, which counts as not held.
        char answer[5] = {};
        for (std::size_t got = 0; got < 4;) {
            const ssize_t n = ::read(out[0], answer + got, 4 - got);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        ::close(out[0]);
        held_ = std::string(answer) == "held";
    }
    ~Holder() { kill(); }
    // Waits for the process to be gone, so its lock is free on return.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Makes the later call from the destructor do nothing.
        pid_ = -1;
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// An empty result means the lock could be taken, not that it is still held: it is released on
// return. Other errors pass through and fail the test.
std::optional<std::string> refusal(const fs::path& destination) {
    try {
        DestinationLock lock(destination, "kestrabel");
        return std::nullopt;
    } catch (const DestinationInUse& error) {
        return error.what();
    }
}

class Lock : public ::testing::Test {
protected:
    TempFolder temp_{"lock"};
    fs::path destination = temp_.path / "Backup";
};

TEST_F(Lock, ASecondRunIsRefusedWithTheHolderNamedUntilTheHolderDies) {
    Holder other(destination);
    ASSERT_TRUE(other.held());
    const auto refused = refusal(destination);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("The backup folder " + destination.string() +
                            " is in use by scheduled-backup (process " +
                            std::to_string(other.pid()) + " on "),
              std::string::npos)
        << *refused;
    EXPECT_NE(refused->find(". Wait until that run finishes or close it, then try again."),
              std::string::npos);

    // Killed, not closed: the system lets go of the lock all the same.
    other.kill();
    EXPECT_FALSE(refusal(destination).has_value());
    // The file outlives the lock. refusal() has just taken and released it, so the killed
    // program's record must have been replaced by this process's.
    const Json holder = parse_json(read_text_file(destination / ".adobe-backup" / "run.lock"));
    EXPECT_EQ(holder["program"], "kestrabel");
    EXPECT_EQ(holder["process"], long(::getpid()));
}

TEST_F(Lock, OneProcessMayTakeItAgainAndGivesItUpWithTheLastHolder) {
    {
        DestinationLock whole_command(destination, "kestrabel-cli");
        { DestinationLock one_action(destination, "kestrabel-cli"); }
        // The command still holds the folder after its action let go.
        Holder other(destination);
        EXPECT_FALSE(other.held());
    }
    Holder other(destination);
    EXPECT_TRUE(other.held());
}

TEST_F(Lock, ALinkInPlaceOfTheLockFileIsNeverFollowed) {
    fs::create_directories(destination / ".adobe-backup");
    const fs::path elsewhere = temp_.path / "elsewhere.txt";
    write_text_file(elsewhere, "keep me");
    fs::create_symlink(elsewhere, destination / ".adobe-backup" / "run.lock");
    try {
        DestinationLock lock(destination, "kestrabel");
        ADD_FAILURE() << "a link was taken for the lock file";
    } catch (const FileSystemError& error) {
        EXPECT_NE(std::string(error.what()).find("it is a link"), std::string::npos);
    }
    // Writing the holder's record through the link would have changed this text.
    EXPECT_EQ(read_text_file(elsewhere), "keep me");
}

}  // namespace
}  // namespace kestrabel
