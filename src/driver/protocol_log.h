#pragma once
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "common/json_io.h"

// A record of every protocol message in and out, switched on by a user who needs to show us
// what the pages did: "KESTRABEL_PROTOCOL_LOG" names the file. One JSON object per line with
// the time, the direction ("out" or "in"), the session and the message, secrets left out.

namespace kestrabel {

inline constexpr const char* PROTOCOL_LOG_VARIABLE = "KESTRABEL_PROTOCOL_LOG";

// What stands in the log for a secret.
inline constexpr const char* LEFT_OUT = "(left out)";

class ProtocolLog {
public:
    // Appends to path, creating it readable by the user alone; a file of ours that others could
    // read is narrowed to the user. Throws FileSystemError, writing nothing, for a file that is
    // not ours: another user's, a link, or anything but a plain file.
    explicit ProtocolLog(const std::filesystem::path& path);
    ProtocolLog(const ProtocolLog&) = delete;
    ProtocolLog& operator=(const ProtocolLog&) = delete;

    // Safe from any thread: several browsers may share the file.
    void write(std::string_view direction, const std::string& session, const Json& message);

private:
    std::mutex mutex_;
    WrittenFile file_;
};

// The log the environment asks for, shared by every connection of the process; null when
// none is asked for or its file cannot be opened (said once on the standard error).
std::shared_ptr<ProtocolLog> protocol_log_from_environment();

// The message with cookie values, posted form data, headers named like credentials (in an
// object, a list of names and values, or a raw header block) and the query and fragment
// parameters named like credentials of every address in any text replaced by LEFT_OUT;
// everything else as it was.
Json without_secrets(const Json& message);

}  // namespace kestrabel
