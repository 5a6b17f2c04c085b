#include "driver/protocol_log.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/utf8.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrabel {
namespace {

// Header names whose whole value is a credential.
constexpr std::array<std::string_view, 4> SECRET_HEADERS = {"cookie", "set-cookie", "authorization",
                                                            "proxy-authorization"};
// Members that carry what a form posted, such as a password typed at sign-in.
constexpr std::array<std::string_view, 2> POSTED = {"postdata", "postdataentries"};
// Parameters of an address that carry a sign-in token (an OAuth redirect puts them there).
constexpr std::array<std::string_view, 4> TOKEN_PARAMETERS = {"access_token", "id_token",
                                                              "refresh_token", "code"};

bool one_of(std::string_view key, auto names) {
    const std::string lower = ascii_lower(key);
    for (std::string_view name : names) {
        if (lower == name) return true;
    }
    return false;
}

bool mentions_cookie(std::string_view key) {
    return ascii_lower(key).find("cookie") != std::string::npos;
}

// "Name: value" lines of a raw header block, with the values of secret headers left out.
std::string header_block_without_secrets(const std::string& text) {
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + from, end - from);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            one_of(trim_white_space(line.substr(0, colon)), SECRET_HEADERS)) {
            out.append(line.substr(0, colon + 1));
            out += ' ';
            out += LEFT_OUT;
            if (!line.empty() && line.back() == '\r') out += '\r';
        } else {
            out.append(line);
        }
        if (end < text.size()) out += '\n';
        from = end + 1;
    }
    return out;
}

// The query and fragment parameters named in TOKEN_PARAMETERS lose their values.
std::string address_without_tokens(const std::string& text) {
    const size_t start = text.find_first_of("?#");
    if (start == std::string::npos || text.find("://") == std::string::npos) return text;
    std::string out = text.substr(0, start + 1);
    size_t from = start + 1;
    while (from <= text.size()) {
        size_t end = text.find_first_of("&#?", from);
        if (end == std::string::npos) end = text.size();
        const std::string_view parameter(text.data() + from, end - from);
        const size_t equals = parameter.find('=');
        if (equals != std::string_view::npos &&
            one_of(parameter.substr(0, equals), TOKEN_PARAMETERS)) {
            out.append(parameter.substr(0, equals + 1));
            out += LEFT_OUT;
        } else {
            out.append(parameter);
        }
        if (end < text.size()) out += text[end];
        from = end + 1;
    }
    return out;
}

// in_cookie: the value lies below a member whose name mentions cookies, where a "value"
// member is the cookie's content.
void scrub(Json& value, bool in_cookie) {
    if (value.is_string()) {
        value = address_without_tokens(value.get_ref<const std::string&>());
        return;
    }
    if (value.is_array()) {
        for (Json& entry : value)
            scrub(entry, in_cookie);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [key, member] : value.items()) {
        // A header's value is text; a "cookie" object (a cookie's record) keeps its name.
        const bool header = one_of(key, SECRET_HEADERS) && !member.is_structured();
        if (header || one_of(key, POSTED) || (in_cookie && key == "value")) {
            member = LEFT_OUT;
        } else if (key == "headersText" && member.is_string()) {
            member = header_block_without_secrets(member.get_ref<const std::string&>());
        } else if (mentions_cookie(key) && member.is_string()) {
            member = LEFT_OUT;
        } else {
            scrub(member, in_cookie || mentions_cookie(key));
        }
    }
}

std::FILE* open_private(const std::filesystem::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"ab");
#else
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) ::close(fd);
    return file;
#endif
}

}  // namespace

Json without_secrets(const Json& message) {
    Json copy = message;
    scrub(copy, false);
    return copy;
}

ProtocolLog::ProtocolLog(const std::filesystem::path& path) : file_(open_private(path)) {
    if (file_ == nullptr) {
        throw FileSystemError("Could not open the protocol log " + path_text(path) + ": " +
                              std::strerror(errno));
    }
}

ProtocolLog::~ProtocolLog() {
    if (file_ != nullptr) std::fclose(file_);
}

void ProtocolLog::write(std::string_view direction, const std::string& session,
                        const Json& message) {
    Json line = Json::object();
    line["time"] = utc_timestamp();
    line["direction"] = direction;
    line["session"] = session;
    line["message"] = without_secrets(message);
    const std::string text = dump_line(line) + "\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);  // a crash must not lose what led up to it
}

std::shared_ptr<ProtocolLog> protocol_log_from_environment() {
    static std::mutex mutex;
    static std::weak_ptr<ProtocolLog> shared;
    static std::string opened_path;
    static bool complained = false;
    const std::optional<std::string> path = env_text(PROTOCOL_LOG_VARIABLE);
    if (!path || path->empty()) return nullptr;
    const std::lock_guard<std::mutex> lock(mutex);
    if (auto log = shared.lock(); log && opened_path == *path) return log;
    try {
        auto log = std::make_shared<ProtocolLog>(path_from_text(*path));
        shared = log;
        opened_path = *path;
        return log;
    } catch (const FileSystemError& error) {
        if (!complained) std::fprintf(stderr, "%s\n", error.what());
        complained = true;
        return nullptr;
    }
}

}  // namespace kestrabel
