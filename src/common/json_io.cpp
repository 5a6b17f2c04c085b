#include "common/json_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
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
    std::FILE* file = nullptr;  // where the text goes in pieces, when it is not returned whole
    const std::vector<SplicedList>* spliced = nullptr;
};

const SplicedList* spliced_at(const Json& value, const Style& style) {
    if (style.spliced == nullptr) return nullptr;
    for (const auto& list : *style.spliced) {
        if (list.placeholder == &value) return &list;
    }
    return nullptr;
}

// Hands the text so far to the style's file once it is large enough to be worth a write.
void spill(const Style& style, std::string& out) {
    constexpr size_t PIECE = 1 << 20;
    if (style.file == nullptr || out.size() < PIECE) return;
    if (std::fwrite(out.data(), 1, out.size(), style.file) != out.size()) {
        throw FileSystemError(std::string("Could not write the output: ") + std::strerror(errno));
    }
    out.clear();
}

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

void write_item(const Json& item, bool first, const Style& style, int depth, std::string& out) {
    spill(style, out);
    if (!first) out += style.indent < 0 ? ", " : ",";
    if (style.indent >= 0) write_newline(depth + 1, style, out);
    write_value(item, style, depth + 1, out);
}

void write_spliced(const SplicedList& list, const Style& style, int depth, std::string& out) {
    if (list.count == 0) {
        out += "[]";
        return;
    }
    out += '[';
    Json value;
    for (size_t n = 0; n < list.count; ++n) {
        list.value(n, value);
        write_item(value, n == 0, style, depth, out);
    }
    if (style.indent >= 0) write_newline(depth, style, out);
    out += ']';
}

void write_array(const Json& value, const Style& style, int depth, std::string& out) {
    if (const SplicedList* list = spliced_at(value, style))
        return write_spliced(*list, style, depth, out);
    if (value.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : value) {
        write_item(item, first, style, depth, out);
        first = false;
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
            spill(style, out);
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

[[noreturn]] void refuse_nesting() {
    throw std::runtime_error("Not valid JSON: nested more than " + std::to_string(MAX_NESTING) +
                             " levels deep.");
}

constexpr size_t ROOM_TO_ADD = 8;

// Builds the document the library's own parser builds, member for member, but gives every
// object and list exactly the room it needs. The library's object is a list that doubles as it
// grows and copies each member deeply when it moves, so a large inventory cost half again its
// size and the time of those copies. Each level's members wait in a buffer that is kept for the
// next object at that level.
// With a sink, the values of the root's lists it names go to it instead of into the document.
class DocumentBuilder {
public:
    Json result;

    explicit DocumentBuilder(const ListSink* sink = nullptr) : sink_(sink) {}

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return add(Json(value)); }
    bool string(std::string& value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) {
        // A member's value starts when its key waits for it.
        if (depth_ == 1 && levels_[0].keys.size() > levels_[0].values.size()) {
            streaming_ = sunk_list(levels_[0].keys.back());
        }
        return open();
    }
    bool key(std::string& key) {
        if (depth_ == 1) {
            if (const auto list = sunk_list(key)) sink_->begin(*list);
        }
        levels_[depth_ - 1].keys.push_back(std::move(key));
        return true;
    }
    bool end_object() {
        Level& level = levels_[--depth_];
        Json object(Json::value_t::object);
        auto& members = object.get_ref<Json::object_t&>();
        // A document's own members are the ones its readers add to.
        members.reserve(level.values.size() + (depth_ == 0 ? ROOM_TO_ADD : 0));
        // As the library does: a repeated key keeps its first place and takes the last value.
        for (size_t i = 0; i < level.values.size(); ++i)
            members[std::move(level.keys[i])] = std::move(level.values[i]);
        level.keys.clear();
        level.values.clear();
        return add(std::move(object));
    }
    bool end_array() {
        if (depth_ == 2) streaming_.reset();
        Level& level = levels_[--depth_];
        Json list(Json::value_t::array);
        auto& items = list.get_ref<Json::array_t&>();
        items.reserve(level.values.size());
        std::move(level.values.begin(), level.values.end(), std::back_inserter(items));
        level.values.clear();
        return add(std::move(list));
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    struct Level {
        std::vector<std::string> keys;
        std::vector<Json> values;
    };

    bool open() {
        if (depth_ == MAX_NESTING) refuse_nesting();
        if (depth_ == levels_.size()) levels_.emplace_back();
        ++depth_;
        return true;
    }
    std::optional<size_t> sunk_list(const std::string& key) const {
        if (sink_ == nullptr) return std::nullopt;
        const auto found = std::find(sink_->lists.begin(), sink_->lists.end(), key);
        if (found == sink_->lists.end()) return std::nullopt;
        return static_cast<size_t>(found - sink_->lists.begin());
    }
    bool add(Json value) {
        if (depth_ == 0) {
            result = std::move(value);
        } else if (depth_ == 2 && streaming_) {
            sink_->value(*streaming_, std::move(value));
        } else {
            levels_[depth_ - 1].values.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Level> levels_;
    size_t depth_ = 0;
    const ListSink* sink_;
    std::optional<size_t> streaming_;  // the sink's list whose values are being read
};

template <class Input>
Json parse_document(Input&& input, const ListSink* sink = nullptr) {
    DocumentBuilder builder(sink);
    try {
        Json::sax_parse(std::forward<Input>(input), &builder);
    } catch (const Json::exception& error) {
        throw std::runtime_error(std::string("Not valid JSON: ") + error.what());
    }
    return std::move(builder.result);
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

void write_state(std::FILE* file, const Json& value) {
    write_state(file, value, {});
}

void write_state(std::FILE* file, const Json& value, const std::vector<SplicedList>& spliced) {
    Style style{2, false, false, file, &spliced};
    std::string out;
    write_value(value, style, 0, out);
    style.file = nullptr;  // the rest goes however short it is
    out += '\n';
    if (std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fflush(file) != 0) {
        throw FileSystemError(std::string("Could not write the output: ") + std::strerror(errno));
    }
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
    return parse_document(text);
}

Json read_json_file(const std::filesystem::path& path) {
    return read_json_file(path, ListSink{});
}

Json read_json_file(const std::filesystem::path& path, const ListSink& sink) {
    // Parsed as it is read, so the text never sits in memory beside the document.
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_errno("Could not read", path, errno ? errno : ENOENT);
    Json document;
    try {
        document = parse_document(in, sink.lists.empty() ? nullptr : &sink);
    } catch (const std::runtime_error&) {
        if (in.bad()) fail_errno("Could not read", path, EIO);
        throw;
    }
    if (in.bad()) fail_errno("Could not read", path, EIO);
    return document;
}

void make_room(Json& object, size_t members) {
    auto& own = object.get_ref<Json::object_t&>();
    own.reserve(own.size() + members);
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
