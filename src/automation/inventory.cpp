#include "automation/inventory.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/uuid.h"

namespace kestrabel {
namespace fs = std::filesystem;
namespace {

using Keys = std::initializer_list<std::string_view>;

const Keys DOCUMENT_KEYS = {"version",    "snapshot",       "created",     "root_url",
                            "files",      "unsupported",    "scan_errors", "scan_scope",
                            "scan_state", "scan_incomplete"};
const Keys SCOPE_KEYS = {"label", "mode", "category", "root_url"};
const Keys STATE_KEYS = {"version", "recursive", "finished", "pending", "completed"};
const Keys ITEM_KEYS = {"id",     "name",         "type",   "modified", "modified_iso",
                        "folder", "downloadable", "offset", "url",      "folders"};
const Keys NODE_KEYS = {"id", "name", "folders", "url"};
const Keys STARTING_NODE_KEYS = {"url", "folders", "name", "id"};
const Keys FAILURE_KEYS = {"id", "name", "folders", "url", "error"};
const Keys NO_KEYS = {};

const char* ALL_TYPES_LABEL = "All file types visible in the starting folder and its subfolders";
const char* EXPRESS_LABEL = "Adobe Express category only; starting folder and its subfolders";

// Writes the state flavour of common/json_io (two spaces, ": ", non-ASCII as is, invalid
// UTF-8 replaced) in one pass, putting every known object's keys in their fixed order on
// the way. The whole inventory is rewritten after every folder, and copying 100,000 items
// to reorder them, then writing them through the general writer, takes several times as
// long. Tests hold the text equal to dump_state's.
class StateWriter {
public:
    enum class Layout { plain, document, items, failures, scope, plan, nodes };

    void reserve(size_t bytes) { out_.reserve(bytes); }
    std::string take() { return std::move(out_); }

    void write(const Json& value, Layout layout, int depth) {
        switch (layout) {
            case Layout::document:
                return object(value, DOCUMENT_KEYS, depth, document_child);
            case Layout::items:
                return array(value, depth, [](const Json&) { return &ITEM_KEYS; });
            case Layout::failures:
                return array(value, depth, [](const Json&) { return &FAILURE_KEYS; });
            case Layout::scope:
                return object(value, SCOPE_KEYS, depth, plain_child);
            case Layout::plan:
                return object(value, STATE_KEYS, depth, plan_child);
            case Layout::nodes:
                return array(value, depth, node_keys);
            case Layout::plain:
                break;
        }
        if (value.is_object()) return object(value, NO_KEYS, depth, plain_child);
        if (value.is_array()) return array(value, depth, [](const Json&) { return &NO_KEYS; });
        scalar(value);
    }

private:
    using ChildLayout = Layout (*)(std::string_view key);

    static Layout plain_child(std::string_view) { return Layout::plain; }
    static Layout document_child(std::string_view key) {
        if (key == "files" || key == "unsupported") return Layout::items;
        if (key == "scan_errors") return Layout::failures;
        if (key == "scan_scope") return Layout::scope;
        if (key == "scan_state") return Layout::plan;
        return Layout::plain;
    }
    static Layout plan_child(std::string_view key) {
        return key == "pending" || key == "completed" ? Layout::nodes : Layout::plain;
    }
    // The starting folder is the one node without an identifier and has its own order.
    static const Keys* node_keys(const Json& node) {
        auto id = node.find("id");
        return id != node.end() && id->is_null() ? &STARTING_NODE_KEYS : &NODE_KEYS;
    }

    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<size_t>(depth) * 2, ' ');
    }

    // Known keys first in their fixed order, then the others as they come.
    void object(const Json& value, Keys keys, int depth, ChildLayout child) {
        if (!value.is_object()) return write(value, Layout::plain, depth);
        if (value.empty()) {
            out_ += "{}";
            return;
        }
        using Member = std::pair<size_t, const std::pair<const std::string, Json>*>;
        std::vector<Member>& members = members_at(depth);
        members.clear();
        size_t extra = keys.size();
        for (const auto& member : value.get_ref<const Json::object_t&>()) {
            auto known = std::find(keys.begin(), keys.end(), member.first);
            size_t rank = known != keys.end() ? static_cast<size_t>(known - keys.begin()) : extra++;
            members.emplace_back(rank, &member);
        }
        std::sort(members.begin(), members.end(),
                  [](const Member& a, const Member& b) { return a.first < b.first; });
        out_ += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out_ += ',';
            newline(depth + 1);
            string(members[i].second->first);
            out_ += ": ";
            write(members[i].second->second, child(members[i].second->first), depth + 1);
        }
        newline(depth);
        out_ += '}';
    }

    template <typename KeysOf>
    void array(const Json& value, int depth, KeysOf keys_of) {
        if (!value.is_array()) return write(value, Layout::plain, depth);
        if (value.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const Json& entry : value) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            if (entry.is_object()) {
                object(entry, *keys_of(entry), depth + 1, plain_child);
            } else {
                write(entry, Layout::plain, depth + 1);
            }
        }
        newline(depth);
        out_ += ']';
    }

    // Text without anything to escape is copied as it is; the rest (quotes, backslashes,
    // control characters, invalid UTF-8) goes through the library's own escaping.
    void string(const std::string& text) {
        if (!needs_escaping(text)) {
            out_ += '"';
            out_ += text;
            out_ += '"';
            return;
        }
        out_ += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    static bool needs_escaping(std::string_view text) {
        for (size_t i = 0; i < text.size();) {
            auto byte = static_cast<unsigned char>(text[i]);
            if (byte < 0x80) {
                if (byte < 0x20 || byte == '"' || byte == '\\') return true;
                ++i;
                continue;
            }
            size_t length = valid_sequence(text, i);
            if (length == 0) return true;
            i += length;
        }
        return false;
    }

    // Length of the well-formed UTF-8 sequence at text[i] (no overlong forms, surrogates or
    // values above U+10FFFF), 0 when it is not one.
    static size_t valid_sequence(std::string_view text, size_t i) {
        const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
        unsigned char lead = at(0);
        size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
        for (size_t k = 1; k < length; ++k) {
            if ((at(k) & 0xC0) != 0x80) return 0;
        }
        if (lead == 0xE0 && at(1) < 0xA0) return 0;   // overlong
        if (lead == 0xED && at(1) >= 0xA0) return 0;  // surrogate
        if (lead == 0xF0 && at(1) < 0x90) return 0;   // overlong
        if (lead == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
        return length;
    }

    void scalar(const Json& value) {
        if (value.is_string()) return string(value.get_ref<const std::string&>());
        if (value.is_boolean()) {
            out_ += value.get<bool>() ? "true" : "false";
        } else if (value.is_number_integer()) {
            out_ += value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                               : std::to_string(value.get<std::int64_t>());
        } else {
            out_ += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }

    // One buffer per depth, reused for every object at that depth; a deque, because growing
    // it must not move the buffers of the objects still being written.
    std::vector<std::pair<size_t, const std::pair<const std::string, Json>*>>& members_at(
        int depth) {
        if (members_.size() <= static_cast<size_t>(depth)) members_.resize(depth + 1);
        return members_[static_cast<size_t>(depth)];
    }

    std::string out_;
    std::deque<std::vector<std::pair<size_t, const std::pair<const std::string, Json>*>>> members_;
};

// A generous guess at the text's size: one allocation instead of a growing copy of a
// document that can reach tens of megabytes.
size_t expected_size(const Json& document) {
    if (!document.is_object()) return 0;
    size_t entries = 0;
    for (const char* list : {"files", "unsupported", "scan_errors"}) {
        auto found = document.find(list);
        if (found != document.end() && found->is_array()) entries += found->size();
    }
    auto plan = document.find("scan_state");
    if (plan != document.end() && plan->is_object()) {
        for (const char* list : {"pending", "completed"}) {
            auto found = plan->find(list);
            if (found != plan->end() && found->is_array()) entries += found->size();
        }
    }
    return 4096 + entries * 640;
}

fs::path state_file(const fs::path& state, std::string_view name) {
    return state / path_from_text(name);
}

}  // namespace

Json scan_scope_for(std::string_view category, std::string_view root_url) {
    Json scope = Json::object();
    scope["label"] = category == EXPRESS_CATEGORY ? EXPRESS_LABEL : ALL_TYPES_LABEL;
    scope["mode"] = category == ALL_TYPES ? "all-types" : "category";
    scope["category"] = category;
    scope["root_url"] = root_url;
    return scope;
}

Json starting_folder_node(std::string_view url) {
    Json node = Json::object();
    node["url"] = url;
    node["folders"] = Json::array();
    node["name"] = STARTING_FOLDER_NAME;
    node["id"] = nullptr;
    return node;
}

Json folder_node(std::string_view id, std::string_view name, const Json& folders,
                 std::string_view url) {
    Json node = Json::object();
    node["id"] = id;
    node["name"] = name;
    node["folders"] = folders;
    node["url"] = url;
    return node;
}

Json folder_failure(const Json& node, std::string_view error) {
    Json failure = Json::object();
    for (const char* key : {"id", "name", "folders", "url"})
        failure[key] = node.at(key);
    failure["error"] = error;
    return failure;
}

Json new_inventory(std::string_view root_url, std::string_view category, bool recursive,
                   SystemTime now) {
    Json document = Json::object();
    document["version"] = 1;
    document["snapshot"] = random_hex32();
    document["created"] = local_time_text(now);
    document["root_url"] = root_url;
    document["files"] = Json::array();
    document["unsupported"] = Json::array();
    document["scan_errors"] = Json::array();
    document["scan_scope"] = scan_scope_for(category, root_url);
    Json plan = Json::object();
    plan["version"] = 2;
    plan["recursive"] = recursive;
    plan["finished"] = false;
    plan["pending"] = Json::array({starting_folder_node(root_url)});
    plan["completed"] = Json::array();
    document["scan_state"] = std::move(plan);
    return document;
}

std::string inventory_text(const Json& document) {
    StateWriter writer;
    writer.reserve(expected_size(document));
    writer.write(document, StateWriter::Layout::document, 0);
    return writer.take();
}

void write_checkpoint(const fs::path& state, const Json& document) {
    atomic_replace(state_file(state, CHECKPOINT_FILE), inventory_text(document));
}

fs::path write_queue(const fs::path& state, const Json& document) {
    const std::string text = inventory_text(document);  // a bad document fails before the move
    const fs::path queue = state_file(state, QUEUE_FILE);
    fs::path set_aside;
    if (fs::exists(queue)) {
        set_aside = state_file(state, "queue-" + random_hex8() + ".json");
        fs::rename(queue, set_aside);
    }
    atomic_replace(queue, text);
    return set_aside;
}

fs::path archive_legacy_checkpoint(const fs::path& state, const Json& document) {
    const fs::path target = state_file(state, "legacy-scan-" + random_hex8() + ".json");
    write_text_file(target, inventory_text(document));
    // The checkpoint it preserves is replaced next: the copy must be on disk first.
    sync_file(target);
    sync_folder(state);
    return target;
}

bool has_folder_plan(const Json& raw) {
    if (!raw.is_object()) return false;
    auto plan = raw.find("scan_state");
    return plan != raw.end() && plan->is_object() && !plan->empty();
}

Json inventory_with_defaults(Json document) {
    if (!document.is_object()) throw std::runtime_error("The inventory is not a JSON object.");
    // A key written as null counts as missing.
    const auto missing = [](const Json& object, const char* key) {
        auto found = object.find(key);
        return found == object.end() || found->is_null();
    };
    if (missing(document, "scan_scope")) document["scan_scope"] = Json::object();
    Json& scope = document["scan_scope"];
    if (scope.is_object() && missing(scope, "category")) scope["category"] = ALL_TYPES;
    if (missing(document, "scan_state")) document["scan_state"] = Json::object();
    Json& plan = document["scan_state"];
    if (plan.is_object()) {
        if (missing(plan, "pending")) plan["pending"] = Json::array();
        if (missing(plan, "completed")) plan["completed"] = Json::array();
    }
    if (missing(document, "scan_errors")) document["scan_errors"] = Json::array();
    if (missing(document, "scan_incomplete")) document["scan_incomplete"] = false;
    return document;
}

Json read_inventory(const fs::path& path) {
    return inventory_with_defaults(read_json_file(path));
}

}  // namespace kestrabel
