#include "automation/inventory.h"

#include <initializer_list>
#include <stdexcept>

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

const char* ALL_TYPES_LABEL = "All file types visible in the starting folder and its subfolders";
const char* EXPRESS_LABEL = "Adobe Express category only; starting folder and its subfolders";

// Known keys first in their fixed order, then whatever else the object holds, as it was.
Json reordered(const Json& object, Keys keys) {
    if (!object.is_object()) return object;
    Json out = Json::object();
    for (std::string_view key : keys) {
        auto found = object.find(std::string(key));
        if (found != object.end()) out[std::string(key)] = *found;
    }
    for (const auto& [key, value] : object.items()) {
        if (!out.contains(key)) out[key] = value;
    }
    return out;
}

Json reordered_each(const Json& list, Keys keys) {
    if (!list.is_array()) return list;
    Json out = Json::array();
    for (const auto& entry : list)
        out.push_back(reordered(entry, keys));
    return out;
}

// The starting folder is the one node without an identifier, and keeps its own key order.
Json reordered_nodes(const Json& list) {
    if (!list.is_array()) return list;
    Json out = Json::array();
    for (const auto& node : list) {
        bool starting = node.is_object() && node.contains("id") && node["id"].is_null();
        out.push_back(reordered(node, starting ? STARTING_NODE_KEYS : NODE_KEYS));
    }
    return out;
}

Json ordered_document(const Json& document) {
    Json out = reordered(document, DOCUMENT_KEYS);
    if (!out.is_object()) return out;
    for (const char* list : {"files", "unsupported"}) {
        if (out.contains(list)) out[list] = reordered_each(out[list], ITEM_KEYS);
    }
    if (out.contains("scan_errors")) {
        out["scan_errors"] = reordered_each(out["scan_errors"], FAILURE_KEYS);
    }
    if (out.contains("scan_scope")) out["scan_scope"] = reordered(out["scan_scope"], SCOPE_KEYS);
    if (out.contains("scan_state")) {
        Json& state = out["scan_state"];
        state = reordered(state, STATE_KEYS);
        if (state.is_object()) {
            for (const char* list : {"pending", "completed"}) {
                if (state.contains(list)) state[list] = reordered_nodes(state[list]);
            }
        }
    }
    return out;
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
    return dump_state(ordered_document(document));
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
    return target;
}

bool has_folder_plan(const Json& raw) {
    if (!raw.is_object()) return false;
    auto plan = raw.find("scan_state");
    return plan != raw.end() && plan->is_object() && !plan->empty();
}

Json inventory_with_defaults(Json document) {
    if (!document.is_object()) throw std::runtime_error("The inventory is not a JSON object.");
    if (!document.contains("scan_scope") || document["scan_scope"].is_null()) {
        document["scan_scope"] = Json::object();
    }
    Json& scope = document["scan_scope"];
    if (scope.is_object() && !scope.contains("category")) scope["category"] = ALL_TYPES;
    if (!document.contains("scan_state") || document["scan_state"].is_null()) {
        document["scan_state"] = Json::object();
    }
    Json& plan = document["scan_state"];
    if (plan.is_object()) {
        if (!plan.contains("pending")) plan["pending"] = Json::array();
        if (!plan.contains("completed")) plan["completed"] = Json::array();
    }
    if (!document.contains("scan_errors")) document["scan_errors"] = Json::array();
    if (!document.contains("scan_incomplete")) document["scan_incomplete"] = false;
    return document;
}

Json read_inventory(const fs::path& path) {
    return inventory_with_defaults(read_json_file(path));
}

}  // namespace kestrabel
