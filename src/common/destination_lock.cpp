#include "common/destination_lock.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/json_io.h"
#include "common/paths.h"
#include "common/system_files.h"

namespace kestrabel {
namespace fs = std::filesystem;
namespace {

using system_files::close_lock_file;
using system_files::host_name;
using system_files::LockFile;
using system_files::open_lock_file;
using system_files::process_id;
using system_files::read_holder;
using system_files::try_lock;
using system_files::write_holder;

// Locks held by this process, by lock file: a second lock on the same file from the same
// process would otherwise refuse itself.
struct Held {
    LockFile handle = -1;
    int count = 0;
};
std::mutex held_mutex;
std::map<std::string, Held> held;

// The sentence a refused run shows, naming the run that holds the folder when it said who it is.
std::string refusal(const std::string& subject, const std::string& text) {
    std::string who = "another Kestrabel run";
    try {
        const Json holder = parse_json(text);
        who = holder.at("program").get<std::string>() + " (process " +
              std::to_string(holder.at("process").get<long>()) + " on " +
              holder.at("host").get<std::string>() + ", started " +
              holder.at("started").get<std::string>() + ")";
    } catch (const std::exception&) {
        // An empty or half-written record (the holder may be writing it right now): the run
        // is still named, only less precisely.
    }
    return subject + " is in use by " + who +
           ". Wait until that run finishes or close it, then try again.";
}

std::string holder_text(std::string_view program) {
    Json holder = Json::object();
    holder["program"] = std::string(program);
    holder["process"] = process_id();
    holder["host"] = host_name();
    holder["started"] = local_time_text();
    return dump_line(holder);
}

}  // namespace

RunLock::RunLock(const fs::path& file, const std::string& subject, std::string_view program) {
    // Private when made here: a profile holds a signed-in session.
    const fs::path folder = file.parent_path();
    fs::create_directories(folder.parent_path());
    std::error_code error;
    system_files::create_private_folder(folder, error);
    if (error) throw fs::filesystem_error("cannot create directory", folder, error);
    key_ = path_text(resolve_path(file));
    std::lock_guard guard(held_mutex);
    auto found = held.find(key_);
    if (found != held.end()) {
        ++found->second.count;
        return;
    }
    const LockFile handle = open_lock_file(file);
    if (!try_lock(handle)) {
        const std::string refused = refusal(subject, read_holder(handle));
        close_lock_file(handle);
        throw DestinationInUse(refused);
    }
    write_holder(handle, holder_text(program));
    held[key_] = Held{handle, 1};
}

RunLock::~RunLock() {
    std::lock_guard guard(held_mutex);
    auto found = held.find(key_);
    if (found == held.end() || --found->second.count > 0) return;
    close_lock_file(found->second.handle);
    held.erase(found);
}

DestinationLock::DestinationLock(const fs::path& destination, std::string_view program)
    : lock_(open_state_folder(destination) / path_from_text(RUN_LOCK_FILE),
            "The backup folder " + path_text(destination), program) {}

ProfileLock::ProfileLock(const fs::path& profile, std::string_view program)
    : lock_(profile / path_from_text(PROFILE_LOCK_FILE),
            "The browser profile folder " + path_text(profile), program) {}

std::string program_name() {
    return path_text(program_file().stem());
}

}  // namespace kestrabel
