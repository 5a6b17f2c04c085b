#include "automation/inventory.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/inventory_item.h"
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
const Keys ITEM_KEYS = {item_key::ID,           item_key::NAME,         item_key::TYPE,
                        item_key::MODIFIED,     item_key::MODIFIED_ISO, item_key::FOLDER,
                        item_key::DOWNLOADABLE, item_key::OFFSET,       item_key::URL,
                        item_key::FOLDERS};
const Keys NODE_KEYS = {item_key::ID, item_key::NAME, item_key::FOLDERS, item_key::URL};
const Keys STARTING_NODE_KEYS = {item_key::URL, item_key::FOLDERS, item_key::NAME, item_key::ID};
const Keys FAILURE_KEYS = {item_key::ID, item_key::NAME, item_key::FOLDERS, item_key::URL, "error"};
const Keys NO_KEYS = {};

const char* ALL_TYPES_LABEL = "All file types visible in the starting folder and its subfolders";
const char* EXPRESS_LABEL = "Adobe Express category only; starting folder and its subfolders";

// A generous guess at one list entry's text: a size reserved once instead of a growing copy
// of a text that can reach tens of megabytes.
constexpr size_t ENTRY_BYTES_GUESS = 640;

// A digest of a value's types, keys and contents in document order. Every text has a chain
// of its own whose result joins the value's chain. Each step (xor, multiply by an odd
// constant, rotate) is a bijection of the state, so texts of one length that differ in one
// eight-byte word never share a digest, and other changes keep it with odds of about one in
// 2^64. Reading a large inventory is bound by memory; short chains let the processor overlap
// the reads.
class Digest {
public:
    std::uint64_t of(const Json& value) {
        hash_ = SEED;
        add(value);
        return hash_;
    }

private:
    static constexpr std::uint64_t SEED = 0x6b657374726162ULL;
    static constexpr std::uint64_t MULTIPLIER = 0x9e3779b97f4a7c15ULL;
    static constexpr std::uint64_t KEY = 16;  // beside the value types, which stay below it

    static std::uint64_t step(std::uint64_t state, std::uint64_t word) {
        return std::rotl((state ^ word) * MULTIPLIER, 29);
    }

    // The kind of thing and its size in the top byte and below.
    static std::uint64_t head(std::uint64_t kind, size_t size) { return (kind << 56) ^ size; }

    static std::uint64_t text(std::uint64_t kind, std::string_view text) {
        std::uint64_t state = step(SEED, head(kind, text.size()));
        size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            state = step(state, word);
        }
        if (i < text.size()) {
            std::uint64_t tail = 0;
            std::memcpy(&tail, text.data() + i, text.size() - i);
            state = step(state, tail);
        }
        return state;
    }

    void mix(std::uint64_t word) { hash_ = step(hash_, word); }

    void add(const Json& value) {
        const auto type = static_cast<std::uint64_t>(value.type());
        switch (value.type()) {
            case Json::value_t::object: {
                const auto& members = *value.get_ptr<const Json::object_t*>();
                mix(head(type, members.size()));
                for (const auto& [key, member] : members) {
                    mix(text(KEY, key));
                    add(member);
                }
                return;
            }
            case Json::value_t::array: {
                const auto& entries = *value.get_ptr<const Json::array_t*>();
                mix(head(type, entries.size()));
                for (const Json& entry : entries)
                    add(entry);
                return;
            }
            case Json::value_t::string:
                return mix(text(type, *value.get_ptr<const std::string*>()));
            case Json::value_t::boolean:
                return mix(head(type, *value.get_ptr<const bool*>()));
            case Json::value_t::number_integer:
                mix(head(type, 0));
                return mix(static_cast<std::uint64_t>(*value.get_ptr<const std::int64_t*>()));
            case Json::value_t::number_unsigned:
                mix(head(type, 0));
                return mix(*value.get_ptr<const std::uint64_t*>());
            case Json::value_t::number_float:
                mix(head(type, 0));
                return mix(std::bit_cast<std::uint64_t>(*value.get_ptr<const double*>()));
            case Json::value_t::null:
                return mix(head(type, 0));
            default:
                return mix(text(type, value.dump(-1, ' ', false, Json::error_handler_t::replace)));
        }
    }

    std::uint64_t hash_ = SEED;
};

// One list's entries as last written (each after its comma and line break, without the
// brackets), with where each ends and its digest.
struct ListText {
    std::string text;
    std::vector<size_t> ends;
    std::vector<std::uint64_t> digests;
    int depth = -1;

    void keep(size_t entries) {
        ends.resize(entries);
        digests.resize(entries);
        text.resize(entries == 0 ? 0 : ends.back());
    }
};

using ListTexts = std::map<std::string, ListText, std::less<>>;

// Writes the state flavour of common/json_io (two spaces, ": ", non-ASCII as is, invalid
// UTF-8 replaced) in one pass, putting every known object's keys in their fixed order on
// the way. The whole inventory is rewritten after every folder, and copying 100,000 items
// to reorder them, then writing them through the general writer, takes several times as
// long. Tests hold the text equal to dump_state's.
//
// Given ListTexts, the entries of the document's lists (files, unsupported, scan_errors and
// the plan's pending and completed) are kept there between writes: a scan only adds to their
// ends, so only new or changed entries are rendered and the text comes as pieces. Kept
// entries are either compared with the document's before they are reused, or reused on trust
// and confirmed afterwards with trusted_entries_unchanged.
class StateWriter {
public:
    enum class Layout { plain, document, items, failures, scope, plan, nodes };

    explicit StateWriter(ListTexts* lists = nullptr) : lists_(lists) {}
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    void reserve(size_t bytes) { text_.reserve(bytes); }
    std::string take() { return std::move(text_); }

    // Empties the text for the next document but keeps its buffer.
    void clear(bool trust_kept) {
        text_.clear();
        splices_.clear();
        out_ = &text_;
        trust_kept_ = trust_kept;
    }

    // The text in order: this writer's own, with the kept lists' texts spliced in.
    std::vector<std::string_view> pieces() const {
        std::vector<std::string_view> pieces;
        const std::string_view text = text_;
        size_t from = 0;
        for (const Splice& splice : splices_) {
            pieces.push_back(text.substr(from, splice.at - from));
            pieces.emplace_back(splice.list->text);
            from = splice.at;
        }
        pieces.push_back(text.substr(from));
        return pieces;
    }

    bool has_trusted_entries() const {
        return std::any_of(splices_.begin(), splices_.end(),
                           [](const Splice& splice) { return splice.trusted > 0; });
    }

    // Whether every entry reused on trust still has the digest it was written with.
    bool trusted_entries_unchanged() {
        for (const Splice& splice : splices_) {
            for (size_t i = 0; i < splice.trusted; ++i) {
                if (splice.list->digests[i] != digest_.of((*splice.entries)[i])) return false;
            }
        }
        return true;
    }

    // `name` is the key the value is under, which tells the kept lists apart.
    void write(const Json& value, Layout layout, int depth, std::string_view name = {}) {
        switch (layout) {
            case Layout::document:
                return object(value, DOCUMENT_KEYS, depth, document_child);
            case Layout::items:
                return array(value, depth, item_keys, name);
            case Layout::failures:
                return array(value, depth, failure_keys, name);
            case Layout::scope:
                return object(value, SCOPE_KEYS, depth, plain_child);
            case Layout::plan:
                return object(value, STATE_KEYS, depth, plan_child);
            case Layout::nodes:
                return array(value, depth, node_keys, name);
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
    static const Keys* item_keys(const Json&) { return &ITEM_KEYS; }
    static const Keys* failure_keys(const Json&) { return &FAILURE_KEYS; }
    // The starting folder is the one node without an identifier and has its own order.
    static const Keys* node_keys(const Json& node) {
        auto id = node.find(item_key::ID);
        return id != node.end() && id->is_null() ? &STARTING_NODE_KEYS : &NODE_KEYS;
    }

    void newline(int depth) {
        *out_ += '\n';
        out_->append(static_cast<size_t>(depth) * 2, ' ');
    }

    // Known keys first in their fixed order, then the others as they come.
    void object(const Json& value, Keys keys, int depth, ChildLayout child) {
        if (!value.is_object()) return write(value, Layout::plain, depth);
        if (value.empty()) {
            *out_ += "{}";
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
        *out_ += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            const auto& [key, member] = *members[i].second;
            if (i > 0) *out_ += ',';
            newline(depth + 1);
            string(key);
            *out_ += ": ";
            write(member, child(key), depth + 1, key);
        }
        newline(depth);
        *out_ += '}';
    }

    // A named array is one of the kept lists when this writer keeps them.
    template <typename KeysOf>
    void array(const Json& value, int depth, KeysOf keys_of, std::string_view name = {}) {
        if (!value.is_array()) return write(value, Layout::plain, depth);
        if (value.empty()) {
            *out_ += "[]";
            return;
        }
        *out_ += '[';
        if (lists_ != nullptr && !name.empty()) {
            splice_kept_list(name, value, depth, keys_of);
        } else {
            for (size_t i = 0; i < value.size(); ++i)
                entry(value[i], i, depth, keys_of);
        }
        newline(depth);
        *out_ += ']';
    }

    template <typename KeysOf>
    void entry(const Json& value, size_t index, int depth, KeysOf keys_of) {
        if (index > 0) *out_ += ',';
        newline(depth + 1);
        if (value.is_object()) {
            object(value, *keys_of(value), depth + 1, plain_child);
        } else {
            write(value, Layout::plain, depth + 1);
        }
    }

    // Brings the kept text of list `name` up to date with `value` and marks where it goes:
    // kept entries are reused up to the first that differs, or on trust all of them that the
    // list still has, and the rest are rendered again.
    template <typename KeysOf>
    void splice_kept_list(std::string_view name, const Json& value, int depth, KeysOf keys_of) {
        auto found = lists_->find(name);
        if (found == lists_->end()) found = lists_->emplace(std::string(name), ListText{}).first;
        ListText& list = found->second;
        if (list.depth != depth) {
            list.keep(0);
            list.depth = depth;
        }
        const size_t count = value.size();
        const size_t reusable = std::min(count, list.digests.size());
        size_t same = 0;
        if (trust_kept_) {
            // A list that lost its first entry, as the pending folders do after every
            // folder, is rendered anew here instead of being found wrong after the write.
            if (reusable > 0 && list.digests[0] == digest_.of(value[0])) same = reusable;
        } else {
            while (same < reusable && list.digests[same] == digest_.of(value[same]))
                ++same;
        }
        list.keep(same);
        if (same < count) append_entries(list, value, same, depth, keys_of);
        splices_.push_back({out_->size(), &list, &value, trust_kept_ ? same : 0});
    }

    template <typename KeysOf>
    void append_entries(ListText& list, const Json& value, size_t from, int depth, KeysOf keys_of) {
        const size_t count = value.size();
        list.text.reserve(list.text.size() + (count - from) * ENTRY_BYTES_GUESS);
        std::string* const own = out_;
        out_ = &list.text;
        try {
            for (size_t i = from; i < count; ++i) {
                entry(value[i], i, depth, keys_of);
                list.ends.push_back(list.text.size());
                list.digests.push_back(digest_.of(value[i]));
            }
        } catch (...) {
            out_ = own;
            throw;
        }
        out_ = own;
    }

    void string(const std::string& text) { append_json_string(*out_, text); }

    void scalar(const Json& value) { append_json_scalar(*out_, value); }

    // One buffer per depth, reused for every object at that depth; a deque, because growing
    // it must not move the buffers of the objects still being written.
    std::vector<std::pair<size_t, const std::pair<const std::string, Json>*>>& members_at(
        int depth) {
        if (members_.size() <= static_cast<size_t>(depth)) members_.resize(depth + 1);
        return members_[static_cast<size_t>(depth)];
    }

    ListTexts* lists_;
    std::string text_;
    std::string* out_ = &text_;
    // A kept list's text, where in text_ it belongs, and how many of its leading entries
    // were reused on trust.
    struct Splice {
        size_t at;
        const ListText* list;
        const Json* entries;
        size_t trusted;
    };
    std::vector<Splice> splices_;
    bool trust_kept_ = false;
    Digest digest_;
    std::deque<std::vector<std::pair<size_t, const std::pair<const std::string, Json>*>>> members_;
};

// A generous guess at the text's size.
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
    return 4096 + entries * ENTRY_BYTES_GUESS;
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
    make_room(node, 4);
    node[item_key::URL] = url;
    node[item_key::FOLDERS] = Json::array();
    node[item_key::NAME] = STARTING_FOLDER_NAME;
    node[item_key::ID] = nullptr;
    return node;
}

Json folder_node(std::string_view id, std::string_view name, const Json& folders,
                 std::string_view url) {
    Json node = Json::object();
    make_room(node, 4);
    node[item_key::ID] = id;
    node[item_key::NAME] = name;
    node[item_key::FOLDERS] = folders;
    node[item_key::URL] = url;
    return node;
}

Json folder_failure(const Json& node, std::string_view error) {
    Json failure = Json::object();
    make_room(failure, 5);
    // A node read from a checkpoint may lack a member; the failure is recorded all the same.
    for (const char* key : {item_key::ID, item_key::NAME, item_key::FOLDERS, item_key::URL})
        failure[key] = member_or_null(node, key);
    failure["error"] = error;
    return failure;
}

Json new_inventory(std::string_view root_url, std::string_view category, bool recursive,
                   SystemTime now) {
    Json document = Json::object();
    make_room(document, 12);  // the scan adds its lists' items and later members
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

struct CheckpointWriter::Kept {
    ListTexts lists;
    StateWriter writer{&lists};
};

CheckpointWriter::CheckpointWriter() = default;
CheckpointWriter::~CheckpointWriter() = default;
CheckpointWriter::CheckpointWriter(CheckpointWriter&&) noexcept = default;
CheckpointWriter& CheckpointWriter::operator=(CheckpointWriter&&) noexcept = default;

// Comparing every kept entry with the document reads all of it, which costs about as much as
// writing the file; a scan never changes what it has listed, so the kept entries are first
// reused on trust and compared while another thread writes and syncs the file. Only when one
// changed is the document rendered again, compared first, and written once more.
void CheckpointWriter::write(const fs::path& state, const Json& document) {
    const auto render = [this, &document](bool trust_kept) -> StateWriter& {
        if (!kept_) kept_ = std::make_unique<Kept>();
        try {
            kept_->writer.clear(trust_kept);
            kept_->writer.write(document, StateWriter::Layout::document, 0);
        } catch (...) {
            kept_.reset();  // an entry may be half rendered: the next write starts afresh
            throw;
        }
        return kept_->writer;
    };
    const fs::path target = state_file(state, CHECKPOINT_FILE);
    StateWriter& writer = render(true);
    if (!writer.has_trusted_entries()) return atomic_replace(target, writer.pieces());
    const auto unchanged = [&writer] { return writer.trusted_entries_unchanged(); };
    if (atomic_replace_if(target, writer.pieces(), unchanged)) return;
    atomic_replace(target, render(false).pieces());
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
    make_room(document, 4);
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

namespace {

enum class Shape { text, number, flag, list, object, texts, objects };

const char* shape_words(Shape shape) {
    switch (shape) {
        case Shape::text:
            return "is not a text";
        case Shape::number:
            return "is not a number";
        case Shape::flag:
            return "is not true or false";
        case Shape::list:
            return "is not a list";
        case Shape::object:
            return "is not an object";
        case Shape::texts:
            return "is not a list of texts";
        case Shape::objects:
            return "is not a list of objects";
    }
    return "has the wrong type";
}

bool fits(const Json& value, Shape shape) {
    const auto all = [&](bool (Json::*kind)() const noexcept) {
        return value.is_array() &&
               std::all_of(value.begin(), value.end(), [&](const Json& x) { return (x.*kind)(); });
    };
    switch (shape) {
        case Shape::text:
            return value.is_string();
        case Shape::number:
            return value.is_number();
        case Shape::flag:
            return value.is_boolean();
        case Shape::list:
            return value.is_array();
        case Shape::object:
            return value.is_object();
        case Shape::texts:
            return all(&Json::is_string);
        case Shape::objects:
            return all(&Json::is_object);
    }
    return false;
}

using Shapes = std::initializer_list<std::pair<const char*, Shape>>;

// The item lists are checked entry by entry, as a reader of packed lists sees them.
const Shapes DOCUMENT_SHAPES = {{"snapshot", Shape::text},       {"created", Shape::text},
                                {"root_url", Shape::text},       {"scan_errors", Shape::objects},
                                {"scan_scope", Shape::object},   {"scan_state", Shape::object},
                                {"scan_incomplete", Shape::flag}};
const char* const ITEM_LISTS[] = {"files", "unsupported"};
const Shapes STATE_SHAPES = {{"recursive", Shape::flag},
                             {"finished", Shape::flag},
                             {"pending", Shape::objects},
                             {"completed", Shape::objects}};
const Shapes ITEM_SHAPES = {
    {item_key::ID, Shape::text},           {item_key::NAME, Shape::text},
    {item_key::TYPE, Shape::text},         {item_key::MODIFIED, Shape::text},
    {item_key::MODIFIED_ISO, Shape::text}, {item_key::FOLDER, Shape::flag},
    {item_key::URL, Shape::text},          {item_key::OFFSET, Shape::number},
    {item_key::DOWNLOADABLE, Shape::flag}, {item_key::FOLDERS, Shape::texts}};
const Shapes NODE_SHAPES = {{item_key::ID, Shape::text},
                            {item_key::NAME, Shape::text},
                            {item_key::URL, Shape::text},
                            {item_key::FOLDERS, Shape::texts},
                            {"error", Shape::text}};

std::string member_problem(const Json& object, const Shapes& shapes, const std::string& where) {
    for (const auto& [key, shape] : shapes) {
        const auto found = object.find(key);
        if (found != object.end() && !found->is_null() && !fits(*found, shape))
            return "“" + std::string(key) + "”" + where + " " + shape_words(shape);
    }
    return std::string();
}

std::string entries_problem(const Json& document, const char* list, const Shapes& shapes) {
    const auto found = document.find(list);
    if (found == document.end() || !found->is_array()) return std::string();
    for (std::size_t i = 0; i < found->size(); ++i) {
        std::string problem = member_problem(
            (*found)[i], shapes, " of entry " + std::to_string(i + 1) + " in “" + list + "”");
        if (!problem.empty()) return problem;
    }
    return std::string();
}

}  // namespace

namespace {

std::string quoted(std::string_view name) {
    return "“" + std::string(name) + "”";
}

// The entries of both item lists, one at a time: every item must be an object whose members
// have their types, with an id of its own. An empty or repeated id would make a genuine item
// share the store's record of another, and be skipped as already done or failed.
class ItemsCheck {
public:
    std::string entry(const char* list, std::size_t index, const Json& item) {
        if (!item.is_object()) return quoted(list) + " " + shape_words(Shape::objects);
        const std::string where = " of entry " + std::to_string(index + 1) + " in " + quoted(list);
        std::string problem = member_problem(item, ITEM_SHAPES, where);
        if (!problem.empty()) return problem;
        const Json& id = member_or_null(item, item_key::ID);
        if (id.is_null()) return quoted(item_key::ID) + where + " is missing";
        const std::string& text = id.get_ref<const std::string&>();
        if (text.empty()) return quoted(item_key::ID) + where + " is empty";
        const auto [first, fresh] = seen_.try_emplace(text, list, index);
        if (!fresh) {
            return quoted(item_key::ID) + where + " repeats that of entry " +
                   std::to_string(first->second.second + 1) + " in " + quoted(first->second.first);
        }
        return std::string();
    }

private:
    std::unordered_map<std::string, std::pair<const char*, std::size_t>> seen_;
};

// One walk for a whole document and for a head whose item lists are packed, so that both
// name the same first problem. each_entry(list, check) hands check the list's entries in order
// until it names a problem, and returns that.
template <class EachEntry>
std::string document_problem(const Json& head, EachEntry&& each_entry) {
    if (!head.is_object()) return "it is not a JSON object";
    std::string problem = member_problem(head, DOCUMENT_SHAPES, "");
    for (const char* list : ITEM_LISTS) {
        const Json& value = member_or_null(head, list);
        if (problem.empty() && !value.is_null() && !value.is_array())
            problem = quoted(list) + " " + shape_words(Shape::objects);
    }
    ItemsCheck items;
    for (const char* list : ITEM_LISTS) {
        if (!problem.empty()) break;
        problem = each_entry(list, [&](std::size_t index, const Json& item) {
            return items.entry(list, index, item);
        });
    }
    if (problem.empty()) problem = entries_problem(head, "scan_errors", NODE_SHAPES);
    const auto state = head.find("scan_state");
    if (problem.empty() && state != head.end() && state->is_object()) {
        problem = member_problem(*state, STATE_SHAPES, " of “scan_state”");
        for (const char* list : {"pending", "completed"}) {
            if (problem.empty()) problem = entries_problem(*state, list, NODE_SHAPES);
        }
    }
    // What must be there comes last: a document missing it often has a clearer fault.
    const Json& snapshot = member_or_null(head, "snapshot");
    if (problem.empty() && snapshot.is_null()) problem = "“snapshot” is missing";
    if (problem.empty() && snapshot.get_ref<const std::string&>().empty())
        problem = "“snapshot” is empty";
    for (const char* list : ITEM_LISTS) {
        if (problem.empty() && member_or_null(head, list).is_null())
            problem = quoted(list) + " is missing";
    }
    return problem;
}

}  // namespace

std::string inventory_problem(const Json& document) {
    return document_problem(document, [&](const char* list, const auto& check) {
        const Json& entries = member_or_null(document, list);
        for (std::size_t i = 0; entries.is_array() && i < entries.size(); ++i) {
            std::string problem = check(i, entries[i]);
            if (!problem.empty()) return problem;
        }
        return std::string();
    });
}

std::string inventory_problem(const Json& head, const PackedLists& items) {
    Json item;
    return document_problem(head, [&](const char* list, const auto& check) {
        const auto packed = items.list(list);
        for (std::size_t i = 0; packed && i < items.size(*packed); ++i) {
            items.read(*packed, i, item);
            std::string problem = check(i, item);
            if (!problem.empty()) return problem;
        }
        return std::string();
    });
}

std::string damaged_document_sentence(std::string_view what, const fs::path& file,
                                      std::string_view problem) {
    return "The saved " + std::string(what) + " " + path_text(file) +
           " cannot be read: " + std::string(problem) + ".";
}

namespace {

template <class Read>
Json checked_inventory(const fs::path& path, Read&& read) {
    Json document;
    try {
        document = read();
    } catch (const FileSystemError&) {
        throw;
    } catch (const std::runtime_error&) {
        throw DamagedInventory(
            damaged_document_sentence("inventory", path, "it is not valid JSON"));
    }
    return document;
}

}  // namespace

Json read_inventory(const fs::path& path) {
    Json document = checked_inventory(path, [&] { return read_json_file(path); });
    const std::string problem = inventory_problem(document);
    if (!problem.empty())
        throw DamagedInventory(damaged_document_sentence("inventory", path, problem));
    return inventory_with_defaults(std::move(document));
}

Json read_inventory(const fs::path& path, PackedLists& items) {
    Json head = checked_inventory(path, [&] { return read_json_file(path, items.sink()); });
    const std::string problem = inventory_problem(head, items);
    if (!problem.empty())
        throw DamagedInventory(damaged_document_sentence("inventory", path, problem));
    return inventory_with_defaults(std::move(head));
}

PackedLists inventory_lists() {
    return PackedLists({"files", "unsupported"});
}

std::string ItemVersions::stamp(const std::string& id) const {
    const auto found = stamps.find(id);
    return found == stamps.end() ? std::string() : found->second;
}

}  // namespace kestrabel
