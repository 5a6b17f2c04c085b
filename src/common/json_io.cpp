#include "common/json_io.h"

#include <algorithm>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"

namespace kestrabel {
namespace {

struct Style {
    int indent;  // < 0: one line
    bool ascii;
    bool sort_keys;
};

void write_scalar(const Json& value, const Style& style, std::string& out) {
    out += value.dump(-1, ' ', style.ascii, Json::error_handler_t::replace);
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

void write_object(const Json& value, const Style& style, int depth, std::string& out) {
    if (value.empty()) {
        out += "{}";
        return;
    }
    std::vector<const std::string*> keys;
    for (const auto& [key, item] : value.items())
        keys.push_back(&key);
    // Byte order of UTF-8 is code point order, which is what sorted keys mean.
    if (style.sort_keys) {
        std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    }
    out += '{';
    bool first = true;
    for (const std::string* key : keys) {
        if (!first) out += style.indent < 0 ? ", " : ",";
        first = false;
        if (style.indent >= 0) write_newline(depth + 1, style, out);
        write_scalar(Json(*key), style, out);
        out += ": ";
        write_value(value.at(*key), style, depth + 1, out);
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

}  // namespace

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
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        throw std::runtime_error(std::string("Not valid JSON: ") + error.what());
    }
}

Json read_json_file(const std::filesystem::path& path) {
    return parse_json(read_text_file(path));
}

}  // namespace kestrabel
