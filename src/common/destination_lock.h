#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/errors.h"

// One run at a time per backup folder. Every command that writes to a destination holds this
// lock for its whole duration; the system releases it when the process ends, however it ends,
// so a killed run never blocks the next one.

namespace kestrabel {

inline constexpr std::string_view RUN_LOCK_FILE = "run.lock";
inline constexpr std::string_view PROFILE_LOCK_FILE = "kestrabel-run.lock";

// Another run holds the folder; the sentence names it.
class DestinationInUse : public ValidationError {
public:
    using ValidationError::ValidationError;
};

// An exclusive lock on one file, naming its holder inside it.
class RunLock {
public:
    // Locks `file` (creating its folder when missing) and writes who holds it there. When
    // another process holds it, throws DestinationInUse: `subject` ("The backup folder X")
    // followed by the run that holds it. Within one process the lock is shared: the command
    // line holds it for a whole backup while each action takes it again.
    RunLock(const std::filesystem::path& file, const std::string& subject,
            std::string_view program);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    std::string key_;
};

// A backup folder, locked through .adobe-backup/run.lock.
class DestinationLock {
public:
    DestinationLock(const std::filesystem::path& destination, std::string_view program);

private:
    RunLock lock_;
};

// A browser profile kept between runs: two browsers on one profile would end each other.
class ProfileLock {
public:
    ProfileLock(const std::filesystem::path& profile, std::string_view program);

private:
    RunLock lock_;
};

// The program's own file name without its suffix ("kestrabel-cli"), as a lock names its holder.
std::string program_name();

}  // namespace kestrabel
