#include "common/destination_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "common/atomic_file.h"
#include "common/json_io.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// Whatever stands at a lock's name in place of a lock file of ours is refused with a sentence
// naming it, promptly, and nothing is written into it or through it.
struct Hostile {
    const char* what;
    // Puts the thing at lock; returns a check that it is as it was, and a way to let go of a
    // lock attempt that hangs.
    std::function<void(const fs::path& lock, const fs::path& temp)> plant;
    std::function<void(const fs::path& lock, const fs::path& temp)> unchanged;
    bool needs_root = false;
};

const std::string PRECIOUS = "precious bytes\n";

fs::path precious(const fs::path& temp) {
    if (!fs::exists(temp / "precious.txt")) write_text_file(temp / "precious.txt", PRECIOUS);
    return temp / "precious.txt";
}

// A descriptor held open (and locked) by someone else, released when the case ends.
int held_fd = -1;
void release_held() {
    if (held_fd >= 0) ::close(held_fd);
    held_fd = -1;
}

const Hostile HOSTILE[] = {
    {"a hard link to a precious file",
     [](const fs::path& lock, const fs::path& temp) { fs::create_hard_link(precious(temp), lock); },
     [](const fs::path&, const fs::path& temp) {
         EXPECT_EQ(read_text_file(temp / "precious.txt"), PRECIOUS);
     }},
    {"a symbolic link to a precious file",
     [](const fs::path& lock, const fs::path& temp) { fs::create_symlink(precious(temp), lock); },
     [](const fs::path&, const fs::path& temp) {
         EXPECT_EQ(read_text_file(temp / "precious.txt"), PRECIOUS);
     }},
    {"a symbolic link to nothing",
     [](const fs::path& lock, const fs::path& temp) { fs::create_symlink(temp / "made", lock); },
     [](const fs::path&, const fs::path& temp) { EXPECT_FALSE(fs::exists(temp / "made")); }},
    {"a FIFO another program holds open and locked",
     [](const fs::path& lock, const fs::path&) {
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
         held_fd = ::open(lock.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(held_fd, 0);
         ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
     },
     [](const fs::path& lock, const fs::path&) {
         EXPECT_TRUE(fs::is_fifo(fs::symlink_status(lock)));
     }},
    {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
     [](const fs::path& lock, const fs::path&) { EXPECT_TRUE(fs::is_directory(lock)); }},
    {"another user's file that anyone may write",
     [](const fs::path& lock, const fs::path&) {
         write_text_file(lock, "forged holder");
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
     },
     [](const fs::path& lock, const fs::path&) {
         EXPECT_EQ(read_text_file(lock), "forged holder");
     },
     true},
};

// What taking the lock ended with: "" when it was taken, the refusal otherwise; nothing when it
// had not ended after ten seconds (it is then let go of, so that the test itself ends).
std::optional<std::string> attempt(const std::function<void()>& take) {
    auto ended = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = ended->get_future();
    std::thread taker([&take, ended] {
        try {
            take();
            ended->set_value("");
        } catch (const FileSystemError& error) {
            ended->set_value(error.what());
        } catch (const std::exception& error) {
            ended->set_value(std::string("not a file-system error: ") + error.what());
        }
    });
    const bool ended_in_time = result.wait_for(10s) == std::future_status::ready;
    release_held();
    taker.join();
    if (!ended_in_time) return std::nullopt;
    return result.get();
}

TEST_F(Lock, AnythingButAPlainFileOfOursAtTheLocksNameIsRefusedAndNothingWrittenThrough) {
    const fs::path profile = temp_.path / "profile";
    struct Kind {
        const char* what;
        fs::path lock;
        std::function<void()> take;
    };
    const Kind kinds[] = {
        {"run lock", destination / ".adobe-backup" / "run.lock",
         [&] { DestinationLock lock(destination, "kestrabel"); }},
        {"profile lock", profile / "kestrabel-run.lock",
         [&] { ProfileLock lock(profile, "kestrabel"); }},
    };
    for (const Hostile& hostile : HOSTILE) {
        if (hostile.needs_root && ::geteuid() != 0) continue;
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.what) + " as " + hostile.what);
            fs::remove_all(destination);
            fs::remove_all(profile);
            fs::remove(temp_.path / "precious.txt");
            fs::create_directories(kind.lock.parent_path());
            hostile.plant(kind.lock, temp_.path);
            if (HasFatalFailure()) return;
            const std::optional<std::string> refused = attempt(kind.take);
            ASSERT_TRUE(refused.has_value()) << "the lock was still being taken after 10 s";
            EXPECT_EQ(refused->rfind("Refusing to use " + kind.lock.string() + ": ", 0), 0u)
                << *refused;
            EXPECT_NE(refused->find(" Remove it, then try again."), std::string::npos) << *refused;
            hostile.unchanged(kind.lock, temp_.path);
        }
    }
    if (::geteuid() != 0) GTEST_SKIP() << "another user's lock file needs root to make";
}

// A umask that would let everyone read: the folder that lists every cloud name, and the locks,
// are the user's alone all the same, and a state folder left open by an earlier run is closed.
TEST_F(Lock, TheStateFolderAndTheLocksAreTheUsersAloneWhateverTheUmask) {
    const mode_t was = ::umask(0);
    const fs::path profile = temp_.path / "profile";
    {
        DestinationLock lock(destination, "kestrabel");
        ProfileLock kept(profile, "kestrabel");
    }
    ::umask(was);
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(destination / ".adobe-backup"), 0700u);
    EXPECT_EQ(mode(destination / ".adobe-backup" / "run.lock"), 0600u);
    EXPECT_EQ(mode(profile), 0700u);
    EXPECT_EQ(mode(profile / "kestrabel-run.lock"), 0600u);
    // The destination itself is the person's folder and keeps the modes of its kind.
    EXPECT_EQ(mode(destination), 0777u);

    ASSERT_EQ(::chmod((destination / ".adobe-backup").c_str(), 0755), 0);
    { DestinationLock again(destination, "kestrabel"); }
    EXPECT_EQ(mode(destination / ".adobe-backup"), 0700u);
}

}  // namespace
}  // namespace kestrabel
