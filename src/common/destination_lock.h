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

// Another run holds the backup folder; the sentence names it.
class DestinationInUse : public ValidationError {
public:
    using ValidationError::ValidationError;
};

class DestinationLock {
public:
    // Locks destination/.adobe-backup/run.lock (creating the folders when missing) and writes
    // who holds it there. When another process holds it, throws ValidationError with a sentence
    // naming that run (DestinationInUse). Within one process the lock is shared: the command line
    // holds it for a whole backup while each action takes it again.
    DestinationLock(const std::filesystem::path& destination, std::string_view program);
    ~DestinationLock();
    DestinationLock(const DestinationLock&) = delete;
    DestinationLock& operator=(const DestinationLock&) = delete;

private:
    std::string key_;
};

// The program's own file name without its suffix ("kestrabel-cli"), as a lock names its holder.
std::string program_name();

}  // namespace kestrabel
