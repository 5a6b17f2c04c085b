#include "common/json_io.h"

#include <algorithm>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/utf8.h"

namespace kestrabel {
namespace {

struct Style {
    int indent;  // < 0: one line
    bool ascii;
    bool sort_keys;
};

// Whether text can be written between quotes as it is, which is what nearly every name and
// address allows; the library's escaping handles the rest.
bool is_plain(std::string_view text, bool ascii) {
    bool has_non_ascii = false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\') return false;
        if (c >= 0x7F) {
            if (ascii) return false;
            has_non_ascii = true;
        }
    }
    return !has_non_ascii || is_valid_utf8(text);
}

void write_string(const std::string& text, const Style& style, std::string& out) {
    append_json_string(out, text, style.ascii);
}

void write_scalar(const Json& value, const Style& style, std::string& out) {
    append_json_scalar(out, value, style.ascii);
}

void write_newline(int depth, const Style& style, std::string& out) {
    out += '\n';
    out.append(static_cast<size_t>(depth * style.indent), ' ');
}

void write_value(const Json& value, const Style& style, int depth, std::string& out);

void write_array(const Json& value, const Style& style, int depth, std::string& out) {
    if (value.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : value) {
        if (!first) out += style.indent < 0 ? ", " : ",";
        first = false;
        if (style.indent >= 0) write_newline(depth + 1, style, out);
        write_value(item, style, depth + 1, out);
    }
    if (style.indent >= 0) write_newline(depth, style, out);
    out += ']';
}

void write_member(const std::string& key, const Json& item, bool first, const Style& style,
                  int depth, std::string& out) {
    if (!first) out += style.indent < 0 ? ", " : ",";
    if (style.indent >= 0) write_newline(depth + 1, style, out);
    write_string(key, style, out);
    out += ": ";
    write_value(item, style, depth + 1, out);
}

void write_object(const Json& value, const Style& style, int depth, std::string& out) {
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    if (style.sort_keys) {
        std::vector<const Json::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& member : members)
            sorted.push_back(&member);
        // Byte order of UTF-8 is code point order, which is what sorted keys mean.
        std::sort(sorted.begin(), sorted.end(),
                  [](auto* a, auto* b) { return a->first < b->first; });
        for (size_t i = 0; i < sorted.size(); ++i) {
            write_member(sorted[i]->first, sorted[i]->second, i == 0, style, depth, out);
        }
    } else {
        bool first = true;
        for (const auto& [key, item] : members) {
            write_member(key, item, first, style, depth, out);
            first = false;
        }
    }
    if (style.indent >= 0) write_newline(depth, style, out);
    out += '}';
}

void write_value(const Json& value, const Style& style, int depth, std::string& out) {
    if (value.is_object()) {
        write_object(value, style, depth, out);
    } else if (value.is_array()) {
        write_array(value, style, depth, out);
    } else {
        write_scalar(value, style, out);
    }
}

std::string dump_with(const Json& value, Style style) {
    std::string out;
    write_value(value, style, 0, out);
    return out;
}

// Copying and freeing a document recurse once per level; no document of ours comes near this.
constexpr int MAX_NESTING = 512;

bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_NESTING) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

void append_json_string(std::string& out, const std::string& text, bool ascii) {
    if (is_plain(text, ascii)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += Json(text).dump(-1, ' ', ascii, Json::error_handler_t::replace);
    }
}

void append_json_scalar(std::string& out, const Json& value, bool ascii) {
    if (value.is_string()) {
        append_json_string(out, value.get_ref<const std::string&>(), ascii);
    } else if (value.is_number_unsigned()) {
        out += std::to_string(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        out += std::to_string(value.get<std::int64_t>());
    } else {
        out += value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
    }
}

std::string dump_state(const Json& value) {
    return dump_with(value, {2, false, false});
}

std::string dump_settings(const Json& value) {
    return dump_with(value, {2, true, false});
}

std::string dump_line(const Json& value) {
    return dump_with(value, {-1, true, false});
}

std::string dump_canonical(const Json& value) {
    return dump_with(value, {-1, true, true});
}

Json parse_json(std::string_view text) {
    if (nested_too_deep(text)) {
        throw std::runtime_error("Not valid JSON: nested more than " + std::to_string(MAX_NESTING) +
                                 " levels deep.");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        throw std::runtime_error(std::string("Not valid JSON: ") + error.what());
    }
}

Json read_json_file(const std::filesystem::path& path) {
    return parse_json(read_text_file(path));
}

std::string string_or_empty(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

const Json& member_or_null(const Json& object, const char* key) {
    static const Json NONE;
    if (!object.is_object()) return NONE;
    auto found = object.find(key);
    return found == object.end() ? NONE : *found;
}

std::string string_member(const Json& object, const char* key) {
    return string_or_empty(member_or_null(object, key));
}

const Json& list_member(const Json& object, const char* key) {
    static const Json EMPTY = Json::array();
    const Json& list = member_or_null(object, key);
    return list.is_array() ? list : EMPTY;
}

}  // namespace kestrabel
