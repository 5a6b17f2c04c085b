#include "driver/protocol_log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/clock.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/system_files.h"
#include "common/utf8.h"
#include "common/web_address.h"

namespace kestrabel {
namespace {

// Members whose whole content is what a page, a form or the browser sent or received:
// bodies, WebSocket frames, event-stream data, file contents, screenshots, binding payloads.
constexpr std::array<std::string_view, 6> PAYLOADS = {
    "postdata", "postdataentries", "payloaddata", "data", "body", "payload"};
// Calls whose "text" is what was typed into a page.
constexpr std::array<std::string_view, 2> TYPING = {"Input.insertText", "Input.imeSetComposition"};
// Parts of a member's, header's or parameter's name (in lower case, without "-", "_", "."
// or spaces) that mark its value as a credential.
constexpr std::array<std::string_view, 20> CREDENTIAL_PARTS = {
    "token",      "secret", "passw",     "passphrase", "auth",      "cookie",   "session",
    "credential", "apikey", "accesskey", "privatekey", "signature", "jwt",      "csrf",
    "xsrf",       "saml",   "bearer",    "ticket",     "nonce",     "assertion"};
// Short names that mark a credential only when they are the whole name.
constexpr std::array<std::string_view, 6> CREDENTIAL_NAMES = {"sid", "pw",  "pwd",
                                                              "pin", "otp", "sig"};
// Words after which the next word is a credential ("Bearer <token>").
constexpr std::array<std::string_view, 2> SCHEME_WORDS = {"bearer", "basic"};

// Where a word of text (an address among others) ends, and where an address's parameters
// and its parameters' values end.
constexpr std::string_view WORD_END = " \t\r\n\"'<>`\\";
constexpr std::string_view PARAMETER_END = "?#&;";
constexpr std::string_view ASSIGNED_END = "&;,";
// Nested addresses are read through this many rounds of percent-encoding.
constexpr int DECODE_ROUNDS = 4;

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
    std::string plain;
    for (char c : ascii_lower(percent_decode(name))) {
        if (c != '-' && c != '_' && c != '.' && c != ' ') plain += c;
    }
    for (std::string_view part : CREDENTIAL_PARTS) {
        if (plain.find(part) != std::string::npos) return true;
    }
    return one_of(plain, CREDENTIAL_NAMES);
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == '%';
}

// Text that is a whole JSON object or list, also when held as a JSON string: a page's data
// whose members cannot be told apart by name.
bool holds_json(std::string_view text, int depth = 0) {
    text = trim_white_space(text);
    if (text.empty() || depth > 2) return false;
    if (text.front() == '{' || text.front() == '[') return Json::accept(text.begin(), text.end());
    if (text.front() != '"') return false;
    const Json inner = Json::parse(text.begin(), text.end(), nullptr, false);
    return inner.is_string() && holds_json(inner.get_ref<const std::string&>(), depth + 1);
}

// A signed token ("eyJ…" with three parts) wherever it stands in a word.
std::string without_signed_tokens(std::string_view word) {
    std::string out;
    size_t i = 0;
    while (i < word.size()) {
        const size_t start = word.find("eyJ", i);
        if (start == std::string_view::npos) break;
        size_t end = start;
        int dots = 0;
        while (end < word.size() &&
               (std::isalnum(static_cast<unsigned char>(word[end])) ||
                std::string_view("-_.=+/").find(word[end]) != std::string_view::npos)) {
            dots += word[end++] == '.';
        }
        out.append(word.substr(i, start - i));
        out += dots >= 2 && end - start >= 16 ? std::string_view(LEFT_OUT)
                                              : word.substr(start, end - start);
        i = end;
    }
    out.append(word.substr(std::min(i, word.size())));
    return out;
}

// "name=value" in text that is no address, such as "sid=…; path=/" in a console message.
std::string without_assigned_credentials(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t equals = text.find('=', i);
        if (equals == std::string_view::npos) break;
        size_t name = equals;
        while (name > i && is_name_char(text[name - 1]))
            --name;
        out.append(text.substr(i, equals + 1 - i));
        i = equals + 1;
        if (name == equals || !names_a_credential(text.substr(name, equals - name))) continue;
        const size_t end = std::min(text.find_first_of(ASSIGNED_END, i), text.size());
        if (end > i) out += LEFT_OUT;
        i = end;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

// Every parameter of "?…", "#…" or ";…" keeps its name and loses its value; with bare, a
// part without a name ("?<token>", "#/download/<token>") is left out too.
std::string parameters_without_values(std::string_view text, bool bare) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (PARAMETER_END.find(text[i]) != std::string_view::npos) {
            out += text[i++];
            continue;
        }
        const size_t end = std::min(text.find_first_of(PARAMETER_END, i), text.size());
        const std::string_view part = text.substr(i, end - i);
        const size_t equals = part.find('=');
        if (equals != std::string_view::npos) {
            out.append(part.substr(0, equals + 1));
            if (equals + 1 < part.size()) out += LEFT_OUT;
        } else {
            out += bare ? std::string_view(LEFT_OUT) : part;
        }
        i = end;
    }
    return out;
}

// The path without its last segment, where download links and sign-in redirects carry their
// tokens, and without the values of parameters inside its segments.
std::string path_without_last_segment(std::string_view path) {
    const size_t last = path.rfind('/');
    std::string out;
    size_t from = 0;
    while (from <= last && last != std::string_view::npos) {
        const size_t end = path.find('/', from);
        const std::string_view segment = path.substr(from, end - from);
        const size_t semicolon = segment.find(';');
        out.append(segment.substr(0, semicolon));
        if (semicolon != std::string_view::npos)
            out += parameters_without_values(segment.substr(semicolon), false);
        out += '/';
        from = end + 1;
    }
    if (last == std::string_view::npos ? !path.empty() : last + 1 < path.size()) out += LEFT_OUT;
    return out;
}

// Path, query and fragment of an address, from where its authority ends.
std::string rest_of_address(std::string_view rest, bool bare) {
    const size_t parameters = std::min(rest.find_first_of("?#"), rest.size());
    return path_without_last_segment(rest.substr(0, parameters)) +
           parameters_without_values(rest.substr(parameters), bare);
}

// An address from its scheme (or its "//"): the host stays, a user's name and password go.
std::string absolute_address_without_secrets(std::string_view address) {
    const size_t authority = address.find("//") + 2;
    const size_t authority_end = std::min(address.find_first_of("/?#", authority), address.size());
    std::string out(address.substr(0, authority));
    const std::string_view host = address.substr(authority, authority_end - authority);
    const size_t at = host.rfind('@');
    if (at != std::string_view::npos) {
        out += LEFT_OUT;
        out += '@';
    }
    out.append(host.substr(at == std::string_view::npos ? 0 : at + 1));
    return out + rest_of_address(address.substr(authority_end), true);
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// One word of text without its percent-encoding undone: an absolute, rooted or relative
// address, a data address, or any other word.
std::string plain_word_without_secrets(std::string_view text) {
    const std::string word = without_signed_tokens(text);
    const std::string_view view(word);
    if (ascii_lower(view.substr(0, 5)) == "data:") {
        const size_t comma = view.find(',');
        if (comma == std::string_view::npos || comma + 1 == view.size()) return word;
        return std::string(view.substr(0, comma + 1)) + LEFT_OUT;
    }
    const size_t separator = view.find("://");
    const size_t parameters = view.find_first_of("?#");
    if (separator != std::string_view::npos && separator < parameters) {
        size_t scheme = separator;
        while (scheme > 0 && is_scheme_char(view[scheme - 1]))
            --scheme;
        return without_assigned_credentials(view.substr(0, scheme)) +
               absolute_address_without_secrets(view.substr(scheme));
    }
    if (view.size() > 2 && view.starts_with("//")) return absolute_address_without_secrets(view);
    if (parameters != std::string_view::npos) {
        const std::string_view base = view.substr(0, parameters);
        const bool rooted = base.starts_with('/');
        return (base.find('/') == std::string_view::npos ? without_assigned_credentials(base)
                                                         : path_without_last_segment(base)) +
               parameters_without_values(view.substr(parameters), rooted);
    }
    if (view.size() > 1 && view.starts_with('/')) return rest_of_address(view, true);
    return without_assigned_credentials(view);
}

// Nothing for text encoded more often than is read, which could hide anything.
std::optional<std::string> fully_decoded(std::string_view text) {
    std::string decoded(text);
    for (int round = 0; round < DECODE_ROUNDS; ++round) {
        std::string next = percent_decode(decoded);
        if (next == decoded) return decoded;
        decoded = std::move(next);
    }
    if (percent_decode(decoded) != decoded) return std::nullopt;
    return decoded;
}

std::string quoted_members_without_secrets(std::string_view text);

// A percent-encoded word is read decoded, so that an address nested in it shows its parts;
// it is logged decoded only where that took something out.
std::string word_without_secrets(std::string_view word) {
    if (word.find('%') == std::string_view::npos) return plain_word_without_secrets(word);
    const std::optional<std::string> read = fully_decoded(word);
    if (!read) return LEFT_OUT;
    const std::string& decoded = *read;
    if (decoded == word) return plain_word_without_secrets(word);
    if (holds_json(decoded)) return LEFT_OUT;
    const std::string scrubbed =
        plain_word_without_secrets(quoted_members_without_secrets(decoded));
    return scrubbed == decoded ? std::string(word) : scrubbed;
}

// `"name": "value"` with a name like a credential, also with its quotes escaped, in text that
// holds only a piece of JSON (a message cut short, an object written into a sentence).
std::string quoted_members_without_secrets(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find_first_of("\"'", i);
        if (open == std::string_view::npos) break;
        const char quote = text[open];
        size_t name_end = open + 1;
        while (name_end < text.size() && is_name_char(text[name_end]))
            ++name_end;
        const bool escaped = open > 0 && text[open - 1] == '\\';
        size_t close = name_end;
        if (escaped && close < text.size() && text[close] == '\\') ++close;
        size_t at = close + 1;
        auto skip_spaces = [&] {
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
                ++at;
        };
        bool member = close < text.size() && text[close] == quote && name_end > open + 1;
        if (member) {
            skip_spaces();
            member = at < text.size() && text[at] == ':';
            ++at;
            skip_spaces();
            if (member && escaped && at < text.size() && text[at] == '\\') ++at;
            member = member && at < text.size() && text[at] == quote &&
                     names_a_credential(text.substr(open + 1, name_end - open - 1));
        }
        if (!member) {
            out.append(text.substr(i, name_end - i));
            i = name_end;
            continue;
        }
        size_t value_end = text.find(quote, at + 1);
        if (value_end == std::string_view::npos) value_end = text.size();
        if (escaped && value_end > at + 1 && text[value_end - 1] == '\\') --value_end;
        out.append(text.substr(i, at + 1 - i));
        if (value_end > at + 1) out += LEFT_OUT;
        i = value_end;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

// Text of any kind (an address, a sentence, a script) with every address's secrets taken
// out, and any text that is JSON in full left out.
std::string text_without_secrets(std::string_view text) {
    if (holds_json(text)) return LEFT_OUT;
    const std::string quoted = quoted_members_without_secrets(text);
    std::string out;
    out.reserve(quoted.size());
    bool credential_next = false;
    size_t i = 0;
    while (i < quoted.size()) {
        const size_t end = std::min(quoted.find_first_of(WORD_END, i), quoted.size());
        if (end > i) {
            const std::string_view word = std::string_view(quoted).substr(i, end - i);
            out += credential_next ? std::string(LEFT_OUT) : word_without_secrets(word);
            credential_next = one_of(word, SCHEME_WORDS);
        }
        if (end < quoted.size()) out += quoted[end];
        i = end + 1;
    }
    return out;
}

// "Name: value" lines of a raw header block, with the values of headers named like
// credentials left out, and the secrets of its request line's address.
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
    return text_without_secrets(out);
}

bool holds_headers(std::string_view key) {
    return ascii_lower(key).find("headers") != std::string::npos;
}

bool holds_header_text(std::string_view key) {
    return ascii_lower(key).ends_with("headerstext");
}

// Below a member named like a credential: Secret leaves out every text and number in it;
// Cookie (a cookie's record, or a list of them) leaves out "value" and the cookie lines.
enum class Below { Plain, Cookie, Secret };

void scrub(Json& value, Below below);

// Headers as an object of names and values, or as a list of {name, value} objects.
void scrub_headers(Json& headers) {
    if (headers.is_object()) {
        for (auto& [name, header] : headers.items()) {
            if (names_a_credential(name)) {
                header = LEFT_OUT;
            } else {
                scrub(header, Below::Plain);
            }
        }
        return;
    }
    for (Json& header : headers) {
        const Json& name = member_or_null(header, "name");
        if (name.is_string() && header.contains("value") &&
            names_a_credential(name.get_ref<const std::string&>())) {
            header["value"] = LEFT_OUT;
        }
    }
    scrub(headers, Below::Plain);
}

bool is_secret_scalar(const Json& value) {
    return value.is_string() || value.is_number();
}

void scrub_member(const std::string& key, Json& member, Below below) {
    if (one_of(key, PAYLOADS) || (below == Below::Cookie && key == "value")) {
        member = LEFT_OUT;
    } else if (holds_header_text(key) && member.is_string()) {
        member = header_block_without_secrets(member.get_ref<const std::string&>());
    } else if (holds_headers(key) && member.is_structured()) {
        scrub_headers(member);
    } else if (names_a_credential(key)) {
        if (is_secret_scalar(member)) {
            member = LEFT_OUT;
        } else {
            scrub(member, mentions_cookie(key) ? Below::Cookie : Below::Secret);
        }
    } else {
        scrub(member, below == Below::Secret ? Below::Secret : Below::Plain);
    }
}

void scrub(Json& value, Below below) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items())
            scrub_member(key, member, below);
    } else if (value.is_array()) {
        for (Json& entry : value)
            scrub(entry, below);
    } else if (below != Below::Plain && is_secret_scalar(value)) {
        value = LEFT_OUT;
    } else if (value.is_string()) {
        value = text_without_secrets(value.get_ref<const std::string&>());
    }
}

// The protocol's own session ids, which name a connection to a page and open nothing.
constexpr std::array<const char*, 3> SESSION_HOLDERS = {nullptr, "params", "result"};

void scrub_params(const std::string& method, Json& params) {
    if (std::find(TYPING.begin(), TYPING.end(), method) != TYPING.end() && params.contains("text"))
        params["text"] = LEFT_OUT;
    // A cookie the program sets or asks for is a cookie's record: its "value" is the secret.
    scrub(params, mentions_cookie(method) ? Below::Cookie : Below::Plain);
}

Json* session_holder(Json& message, const char* member) {
    if (!message.is_object()) return nullptr;
    if (member == nullptr) return &message;
    auto found = message.find(member);
    return found != message.end() && found->is_object() ? &*found : nullptr;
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
    std::array<Json, SESSION_HOLDERS.size()> sessions;
    for (size_t n = 0; n < SESSION_HOLDERS.size(); ++n) {
        if (Json* holder = session_holder(copy, SESSION_HOLDERS[n]))
            sessions[n] = member_or_null(*holder, "sessionId");
    }
    if (copy.is_object()) {
        const std::string method = string_member(copy, "method");
        for (auto& [key, member] : copy.items()) {
            if (key == "params" && member.is_object()) {
                scrub_params(method, member);
            } else {
                scrub_member(key, member, Below::Plain);
            }
        }
    } else {
        scrub(copy, Below::Plain);
    }
    for (size_t n = 0; n < SESSION_HOLDERS.size(); ++n) {
        Json* holder = session_holder(copy, SESSION_HOLDERS[n]);
        if (holder && sessions[n].is_string()) (*holder)["sessionId"] = sessions[n];
    }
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
