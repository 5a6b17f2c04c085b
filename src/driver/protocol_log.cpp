#include "driver/protocol_log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/system_files.h"
#include "common/utf8.h"
#include "common/web_address.h"

namespace kestrabel {
namespace {

// Header names whose whole value is a credential wherever they stand.
constexpr std::array<std::string_view, 4> SECRET_HEADERS = {"cookie", "set-cookie", "authorization",
                                                            "proxy-authorization"};
// Members that carry what a form posted, such as a password typed at sign-in.
constexpr std::array<std::string_view, 2> POSTED = {"postdata", "postdataentries"};
// Parts of a header's or an address parameter's name that mark its value as a credential.
constexpr std::array<std::string_view, 17> CREDENTIAL_PARTS = {
    "token", "secret", "passw", "auth", "session",    "cookie", "key",   "sig",      "code",
    "jwt",   "csrf",   "xsrf",  "saml", "credential", "ticket", "nonce", "assertion"};
// Short names that mark a credential only when they are the whole name.
constexpr std::array<std::string_view, 3> CREDENTIAL_NAMES = {"sid", "pw", "pwd"};

// Where an address ends inside other text, and where one of its parameters' names or values
// ends.
constexpr std::string_view ADDRESS_END = " \t\r\n\"'<>`\\";
constexpr std::string_view NAME_END = "=&#? \t\r\n\"'<>`\\";
constexpr std::string_view VALUE_END = "&#? \t\r\n\"'<>`\\";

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

bool names_a_credential(std::string_view name) {
    const std::string lower = ascii_lower(percent_decode(name));
    for (std::string_view part : CREDENTIAL_PARTS) {
        if (lower.find(part) != std::string::npos) return true;
    }
    return one_of(lower, CREDENTIAL_NAMES);
}

// Every query or fragment parameter named like a credential loses its value, in any address
// the text holds: absolute or relative, alone or inside a sentence.
std::string text_without_tokens(std::string_view text) {
    if (text.find_first_of("?#") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    bool in_parameters = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i++];
        out += c;
        if (c == '?' || c == '#') {
            in_parameters = true;
        } else if (ADDRESS_END.find(c) != std::string_view::npos) {
            in_parameters = false;
        }
        if (!in_parameters || (c != '?' && c != '#' && c != '&')) continue;
        const size_t name_end = text.find_first_of(NAME_END, i);
        if (name_end == std::string_view::npos || text[name_end] != '=' ||
            !names_a_credential(text.substr(i, name_end - i))) {
            continue;
        }
        out.append(text.substr(i, name_end + 1 - i));
        out += LEFT_OUT;
        i = std::min(text.find_first_of(VALUE_END, name_end + 1), text.size());
    }
    return out;
}

// "Name: value" lines of a raw header block, with the values of headers named like
// credentials left out, and tokens left out of its request line.
std::string header_block_without_secrets(const std::string& text) {
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + from, end - from);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            names_a_credential(trim_white_space(line.substr(0, colon)))) {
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
    return text_without_tokens(out);
}

bool holds_headers(std::string_view key) {
    return ascii_lower(key).find("headers") != std::string::npos;
}

bool holds_header_text(std::string_view key) {
    return ascii_lower(key).ends_with("headerstext");
}

void scrub(Json& value, bool in_cookie);

// Headers as an object of names and values, or as a list of {name, value} objects.
void scrub_headers(Json& headers) {
    if (headers.is_object()) {
        for (auto& [name, header] : headers.items()) {
            if (header.is_string() && names_a_credential(name)) header = LEFT_OUT;
        }
    } else if (headers.is_array()) {
        for (Json& header : headers) {
            const Json& name = member_or_null(header, "name");
            if (name.is_string() && header.contains("value") &&
                names_a_credential(name.get_ref<const std::string&>())) {
                header["value"] = LEFT_OUT;
            }
        }
    }
    scrub(headers, false);
}

// in_cookie: the value lies below a member whose name mentions cookies, where a "value"
// member is the cookie's content.
void scrub(Json& value, bool in_cookie) {
    if (value.is_string()) {
        value = text_without_tokens(value.get_ref<const std::string&>());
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
        } else if (holds_header_text(key) && member.is_string()) {
            member = header_block_without_secrets(member.get_ref<const std::string&>());
        } else if (mentions_cookie(key) && member.is_string()) {
            member = LEFT_OUT;
        } else if (holds_headers(key) && member.is_structured()) {
            scrub_headers(member);
        } else {
            scrub(member, in_cookie || mentions_cookie(key));
        }
    }
}

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& reason) {
    throw FileSystemError("Not writing the protocol log " + path_text(path) + ": " + reason);
}

WrittenFile open_private(const std::filesystem::path& path) {
    WrittenFile file = open_for_writing(path, WriteFrom::End, 0600);
    // A file of ours left readable by others is narrowed before a line goes in.
    const std::string problem = system_files::private_file_problem(file.get());
    if (!problem.empty()) refuse(path, problem);
    return file;
}

}  // namespace

Json without_secrets(const Json& message) {
    Json copy = message;
    scrub(copy, false);
    return copy;
}

ProtocolLog::ProtocolLog(const std::filesystem::path& path) : file_(open_private(path)) {}

void ProtocolLog::write(std::string_view direction, const std::string& session,
                        const Json& message) {
    Json line = Json::object();
    line["time"] = utc_timestamp();
    line["direction"] = direction;
    line["session"] = session;
    line["message"] = without_secrets(message);
    const std::string text = dump_line(line) + "\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_.get());
    std::fflush(file_.get());  // a crash must not lose what led up to it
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
