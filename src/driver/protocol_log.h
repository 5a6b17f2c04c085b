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

// The message with what could open the person's account replaced by LEFT_OUT, and the ids,
// methods, timings, error texts and the shape of each address kept:
// - bodies and payloads (posted data, WebSocket frames, event-stream data, response bodies,
//   file contents, binding payloads), text typed into a page, any text that is JSON in full;
// - cookie values, and every member, header or "name=value" whose name holds token, secret,
//   passw, passphrase, auth, cookie, session, credential, apikey, accesskey, privatekey,
//   signature, jwt, csrf, xsrf, saml, bearer, ticket, nonce or assertion, or is sid, pw, pwd,
//   pin, otp or sig (in any case, "-", "_" and "." aside), with all they hold; the protocol's
//   own session ids stay;
// - in every address, read through its percent-encoding: a user's name and password, the
//   last segment of the path (where download links and redirects carry tokens), and every
//   query, fragment and ";" parameter's value (the names stay); signed tokens ("eyJ…") and
//   what follows "Bearer" or "Basic" anywhere in text.
Json without_secrets(const Json& message);

}  // namespace kestrabel
