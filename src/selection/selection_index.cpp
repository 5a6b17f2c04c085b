/*
 * Boils an inventory down to vectors indexed by item number, then picks items from them by the
 * chosen options. Construction makes one pass over the items in index_items, recording category,
 * folder, id and id group, and the date intervals too when the anchor is already known. Otherwise
 * the first call of intervals() reads the dates under a once flag, for that caller's anchor.
 * select_items checks the options, runs every item through ItemFilters and the cutoff, and hashes
 * the snapshot and normalised options into the selection's id.
 */
#include "selection/selection_index.h"

#include <algorithm>
#include <stdexcept>

#include "common/errors.h"
#include "common/inventory_item.h"
#include "common/json_text.h"
#include "common/sha256.h"

namespace kestrabel {
namespace {

constexpr const char* MONTHS_MESSAGE = "Choose Everything, 3 months, 6 months, 1 year, or 2 years.";
constexpr const char* FORMAT_MESSAGE =
    "Select at least one Express export format, or uncheck Adobe Express projects.";

// A list option: absent or null is empty; anything but a list is refused.
const Json& option_list(const Json& options, const char* key) {
    // Static, because the function returns a reference that must outlive the call.
    static const Json EMPTY = Json::array();
    const Json& list = member_or_null(options, key);
    if (list.is_null()) return EMPTY;
    if (!list.is_array()) {
        throw ValidationError(std::string("The selection option \"") + key + "\" must be a list.");
    }
    return list;
}

// Makes order and repetition irrelevant to the selection's id: ["png", "mp4", "png"] and ["mp4",
// "png"] both become ["mp4", "png"].
Json sorted_distinct(const Json& list) {
    std::vector<Json> values(list.begin(), list.end());
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return Json(values);
}

// Gives equal choices an equal form, since the result is hashed into the id. Keys not handled here
// pass through unchanged and therefore count towards the id as well.
Json plan_options(const Json& options, const std::optional<LocalTime>& cutoff) {
    Json out = options.is_object() ? options : Json::object();
    // Overwrites a cutoff that came along with an earlier plan's options, and is written as null
    // when there is none.
    out[option_key::CUTOFF] = cutoff ? Json(iso_datetime_text(*cutoff)) : Json(nullptr);
    for (const char* key : {option_key::TYPES, option_key::FOLDERS, option_key::EXCLUDED_IDS,
                            option_key::EXPRESS_FORMATS}) {
        // An absent list is written as [], so leaving it out and giving it empty lead to the same
        // id.
        out[key] = sorted_distinct(option_list(options, key));
    }
    // Present only when asked for, so that every selection made without it keeps its identity.
    if (out.contains(option_key::SKIP_SAVED) && out[option_key::SKIP_SAVED] != Json(true)) {
        out.erase(option_key::SKIP_SAVED);
    }
    return out;
}

int months_option(const Json& options) {
    const Json& value = member_or_null(options, option_key::MONTHS);
    long long months = 0;
    if (value.is_number_integer()) {
        // An unsigned value too large for long long turns negative here and is refused below.
        months = value.get<long long>();
    } else if (value.is_number_float()) {
        // Compared as a double: converting a huge one to an integer is undefined.
        const double number = value.get<double>();
        // 3.0 is accepted as 3 and 3.5 is refused. NaN differs from every number, so it is refused
        // too.
        if (number != 0 && number != 3 && number != 6 && number != 12 && number != 24) {
            throw ValidationError(MONTHS_MESSAGE);
        }
        months = static_cast<long long>(number);
    } else if (!value.is_null()) {
        throw ValidationError(MONTHS_MESSAGE);
    }
    if (months != 0 && months != 3 && months != 6 && months != 12 && months != 24) {
        throw ValidationError(MONTHS_MESSAGE);
    }
    return static_cast<int>(months);
}

// Absent, null or any other non-boolean value counts as true.
bool flag_option(const Json& options, const char* key) {
    const Json& value = member_or_null(options, key);
    return value.is_boolean() ? value.get<bool>() : true;
}

std::optional<LocalTime> created_of(const Json& data) {
    const Json& created = member_or_null(data, "created");
    if (!created.is_string()) return std::nullopt;
    return read_iso_datetime(created.get_ref<const std::string&>());
}

// Position of text in a sorted list of distinct texts.
template <typename List>
std::optional<size_t> position_in(const List& sorted, std::string_view text) {
    // lower_bound finds the first text not less than the wanted one, so equality still has to be
    // checked: in {"a", "c"}, "b" lands on "c" and gives none, while "c" gives 1.
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), text);
    if (found == sorted.end() || *found != text) return std::nullopt;
    return static_cast<size_t>(found - sorted.begin());
}

// Item intervals against one anchor. Adobe shows few distinct day and age texts ("Mar 3,
// 2024", "2 days ago"), so each is read once; ISO texts carry times and rarely repeat.
class DateReader {
public:
    explicit DateReader(LocalTime anchor) : anchor_(anchor) {}

    std::optional<DateInterval> operator()(const Json& iso_value, const Json& modified) {
        // The ISO value is tried first; the other text is read only when this one is empty or
        // yields no interval.
        const std::string_view iso = json_text(iso_value, scratch_);
        if (!iso.empty()) {
            if (auto interval = date_text_interval(iso, anchor_)) return interval;
        }
        if (!modified.is_string())
            return date_text_interval(json_text(modified, scratch_), anchor_);
        const std::string_view text = modified.get_ref<const std::string&>();
        // A text can be looked up alone because the anchor is fixed for the reader's life. Texts
        // that gave no interval are remembered as well.
        const auto known = read_.find(text);
        if (known != read_.end()) return known->second;
        // Kept here: the item may be a document only while it is read.
        const auto interval = date_text_interval(text, anchor_);
        read_.emplace(texts_.keep(text), interval);
        return interval;
    }

private:
    LocalTime anchor_;
    // The keys are views into texts_, never into an item.
    std::unordered_map<std::string_view, std::optional<DateInterval>> read_;
    TextStore texts_;
    std::string scratch_;
};

}  // namespace

SelectionIndex::SelectionIndex(const Json& data, DateReading dates)
    : data_(data), created_(created_of(data)) {
    index_items(list_member(data, "files").size(), list_member(data, "unsupported").size(), dates);
}

SelectionIndex::SelectionIndex(const Json& head, const PackedLists& items, DateReading dates)
    : data_(head),
      packed_(&items),
      packed_files_(items.list("files")),
      packed_unsupported_(items.list("unsupported")),
      created_(created_of(head)) {
    // A list that the packed inventory lacks counts as empty.
    index_items(packed_files_ ? items.size(*packed_files_) : 0,
                packed_unsupported_ ? items.size(*packed_unsupported_) : 0, dates);
}

void SelectionIndex::index_items(size_t files, size_t unsupported, DateReading dates) {
    // Set before the pass below, which uses it to tell files from unsupported items.
    file_count_ = files;
    const size_t count = files + unsupported;
    categories_.reserve(count);
    folder_of_.reserve(count);
    ids_.reserve(count);
    id_group_of_.reserve(count);
    // A power of two, so that id_slot can wrap with a mask, and at least twice the item count, so
    // that a search always meets an empty slot. For 20 items it grows 16, 32, 64.
    size_t capacity = 16;
    while (capacity < count * 2)
        capacity *= 2;
    id_slots_.assign(capacity, 0);
    // Everything is read while the item is at hand: on a large inventory, reaching the items'
    // memory again costs more than the reading. Dates need their anchor, which only an
    // inventory with `created` gives in advance.
    std::optional<DateReader> read_date;
    if (created_ && dates == DateReading::WithIndex) {
        read_date.emplace(*created_);
        dates_.reserve(count);
    }
    CategoryReader read_category;
    std::unordered_map<std::string, std::uint32_t> folder_numbers;
    std::string key;
    constexpr std::array<std::string_view, 6> KEYS = {item_key::ID,           item_key::TYPE,
                                                      item_key::NAME,         item_key::FOLDERS,
                                                      item_key::MODIFIED_ISO, item_key::MODIFIED};
    for_each_item_members(KEYS, [&](size_t i, const std::array<const Json*, 6>& members) {
        const auto [id, type, name, folders, modified_iso, modified] = members;
        // The category must be a key in TYPES, since its position is stored in a byte and used as
        // an array index from here on.
        const int category = type_index(read_category(*type, *name));
        categories_.push_back(static_cast<std::uint8_t>(category));
        if (i >= file_count_ && TYPES[category].key == "express") ++express_available_;
        key.clear();
        append_folder_key(*folders, key);
        // The number is taken only when the key is new, so folders met as "b", "a", "b" get 0, 1,
        // 0. These are provisional until sort_folders renumbers them.
        const auto folder = folder_numbers.try_emplace(key, folder_numbers.size()).first;
        folder_of_.push_back(folder->second);
        add_id(*id, i < file_count_);
        if (read_date) dates_.push_back((*read_date)(*modified_iso, *modified));
    });
    sort_folders(std::move(folder_numbers));
    // Uses up the once flag, so that intervals() finds the dates done and merely compares anchors.
    if (read_date) std::call_once(dates_once_, [this] { dates_anchor_ = *created_; });
}

const Json& SelectionIndex::item(size_t item) const {
    if (packed_ != nullptr) throw std::logic_error("The inventory's items are packed.");
    const bool regular = is_regular(item);
    // Unsupported items follow the files: with 5 files, item 7 is entry 2 of `unsupported`. A
    // number past the end makes at() throw.
    return list_member(data_, regular ? "files" : "unsupported")
        .at(regular ? item : item - file_count_);
}

Json SelectionIndex::item_copy(size_t item) const {
    Json copy;
    read_item(item, copy);
    return copy;
}

// Works for both kinds of index, unlike item(): an unpacked item is copied, a packed one is read
// into the document.
void SelectionIndex::read_item(size_t item, Json& into) const {
    if (packed_ == nullptr) {
        into = this->item(item);
        return;
    }
    const bool regular = is_regular(item);
    packed_->read(regular ? *packed_files_ : *packed_unsupported_,
                  regular ? item : item - file_count_, into);
}

// Folders are numbered as met; the list is sorted once and the numbers follow it.
void SelectionIndex::sort_folders(std::unordered_map<std::string, std::uint32_t> numbers) {
    std::vector<std::pair<std::string, std::uint32_t>> met(std::make_move_iterator(numbers.begin()),
                                                           std::make_move_iterator(numbers.end()));
    // The texts are distinct, so the provisional numbers never decide the order.
    std::sort(met.begin(), met.end());
    // Maps provisional numbers to sorted positions. With "b" as 0 and "a" as 1, place becomes {1,
    // 0}, and items numbered 0, 1, 0 end as 1, 0, 1.
    std::vector<std::uint32_t> place(met.size());
    folders_.reserve(met.size());
    for (auto& [text, number] : met) {
        place[number] = static_cast<std::uint32_t>(folders_.size());
        folders_.push_back(std::move(text));
    }
    for (auto& folder : folder_of_)
        folder = place[folder];
}

std::string_view SelectionIndex::id_text(const Json& value) {
    // Items with a null id all get the empty text and so share one group.
    if (value.is_null()) return {};
    // The number 5 becomes the text "5" and falls into the same group as the string "5".
    if (!value.is_string()) return id_texts_.keep(value.dump());
    const std::string& text = value.get_ref<const std::string&>();
    // A packed item's document is gone once it is read.
    return packed_ == nullptr ? std::string_view(text) : id_texts_.keep(text);
}

// Ids are grouped through an open-addressing table of item numbers: a node per id, as a
// standard map makes, costs more than everything else the index does.
void SelectionIndex::add_id(const Json& value, bool regular) {
    const std::string_view text = id_text(value);
    const std::uint64_t tag = id_tag(text);
    std::uint64_t& slot = id_slots_[id_slot(text, tag)];
    // The item's number is the count of ids so far, so this has to be called once per item, in
    // item order.
    const size_t item = ids_.size();
    ids_.push_back(text);
    // Zero can mean empty because a used slot holds at least 1 in its lower half, even when the
    // hash part is zero.
    if (slot == 0) {
        slot = tag | (item + 1);
        id_group_of_.push_back(static_cast<std::uint32_t>(group_has_file_.size()));
        group_has_file_.push_back(0);
    } else {
        // A repeated id joins the group of the first item that had it, and the slot keeps naming
        // that first item.
        id_group_of_.push_back(id_group_of_[slot_item(slot)]);
    }
    // One file is enough to mark the group; later unsupported items with the id do not clear it.
    if (regular) group_has_file_[id_group_of_.back()] = 1;
}

// A slot holds the id's hash in its upper half, so that most other ids are told apart
// without reading their text, and 1 + the first item with the id in its lower half.
std::uint64_t SelectionIndex::id_tag(std::string_view id) {
    return std::hash<std::string_view>{}(id)&0xFFFFFFFF00000000u;
}

// Undoes the 1 added when the slot was filled, so 1 in the lower half is item 0. An empty slot
// must be ruled out first, as 0 would wrap around.
size_t SelectionIndex::slot_item(std::uint64_t slot) {
    return static_cast<size_t>(slot & 0xFFFFFFFFu) - 1;
}

// The slot holding the first item with this id, or the empty slot where it would go.
size_t SelectionIndex::id_slot(std::string_view id, std::uint64_t tag) const {
    const size_t mask = id_slots_.size() - 1;
    // Steps to the next slot on a collision and wraps at the end: in a table of 16, a search from
    // 14 tries 14, 15, 0. The loop has no other bound than the empty slots index_items provides
    // for.
    for (size_t at = (tag >> 32) & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = id_slots_[at];
        if (slot == 0) return at;
        // Different ids can share a tag, so the text decides.
        if ((slot & 0xFFFFFFFF00000000u) == tag && ids_[slot_item(slot)] == id) return at;
    }
}

std::optional<size_t> SelectionIndex::find_id_group(std::string_view id) const {
    const std::uint64_t slot = id_slots_[id_slot(id, id_tag(id))];
    if (slot == 0) return std::nullopt;
    return id_group_of_[slot_item(slot)];
}

const std::vector<std::optional<DateInterval>>* SelectionIndex::intervals(LocalTime anchor) const {
    // Concurrent first callers wait here until one has filled the dates. If reading throws, the
    // flag stays unset and the next call tries again.
    std::call_once(dates_once_, [this, anchor] {
        dates_anchor_ = anchor;
        dates_ = read_intervals(anchor);
    });
    // The vector does not change after the once call, so the pointer holds as long as the index
    // does. On nullptr the caller turns to read_intervals.
    return dates_anchor_ == anchor ? &dates_ : nullptr;
}

std::vector<std::optional<DateInterval>> SelectionIndex::read_intervals(LocalTime anchor) const {
    std::vector<std::optional<DateInterval>> intervals;
    intervals.reserve(size());
    // A new reader each time, since its remembered intervals hold for one anchor only.
    DateReader read(anchor);
    constexpr std::array<std::string_view, 2> KEYS = {item_key::MODIFIED_ISO, item_key::MODIFIED};
    for_each_item_members(KEYS, [&](size_t, const std::array<const Json*, 2>& members) {
        intervals.push_back(read(*members[0], *members[1]));
    });
    return intervals;
}

ItemFilters::ItemFilters(const SelectionIndex& index, const Json& options)
    : index_(index),
      folders_(index.all_folders().size(), 0),
      skipped_groups_(index.id_group_count(), 0) {
    // All flags start unset, so an empty or absent list of types or folders lets no item through.
    // Entries that are not strings or name nothing known are ignored.
    for (const auto& value : option_list(options, option_key::TYPES)) {
        if (!value.is_string()) continue;
        const int type = type_index(value.get_ref<const std::string&>());
        if (type >= 0) types_[type] = true;
    }
    for (const auto& value : option_list(options, option_key::FOLDERS)) {
        if (!value.is_string()) continue;
        const auto folder = position_in(index.all_folders(), value.get_ref<const std::string&>());
        if (folder) folders_[*folder] = 1;
    }
    for (const auto& value : option_list(options, option_key::EXCLUDED_IDS)) {
        if (!value.is_string()) continue;
        // Marks the whole group, so one excluded id skips every item that carries it, in both
        // lists.
        const auto group = index.find_id_group(value.get_ref<const std::string&>());
        if (group) skipped_groups_[*group] = 1;
    }
}

SelectionResult select_items(const SelectionIndex& index, const Json& options,
                             std::optional<LocalTime> now) {
    // The months value is checked before anything else.
    const int months = months_option(options);
    // Needed for the id below, and by create_selection for the queue's own snapshot name.
    const Json& snapshot = member_or_null(index.data(), "snapshot");
    if (!snapshot.is_string()) throw ValidationError("The inventory has no snapshot identifier.");
    // Cut to midnight, so that selections made on the same day get the same cutoff and thus the
    // same id.
    const LocalTime today = midnight_of(now ? *now : local_now());
    const ItemFilters filters(index, options);

    SelectionResult result;
    // Before year 1 no interval starts, so year 1 keeps what an earlier cutoff would; a
    // clock past 9999 is no real one.
    if (months != 0) result.cutoff = within_written_years(months_before(today, months));
    const LocalTime anchor = index.created().value_or(today);
    // Without a cutoff no date matters, so none is asked for.
    const auto* dates = result.cutoff ? index.intervals(anchor) : nullptr;
    std::vector<std::optional<DateInterval>> read_now;
    if (result.cutoff && dates == nullptr) {
        // Happens when the index holds dates for another anchor, for example when an inventory
        // without `created` is selected from again on a later day. read_now sits outside this
        // block because dates points into it.
        read_now = index.read_intervals(anchor);
        dates = &read_now;
    }
    const bool include_uncertain = flag_option(options, option_key::INCLUDE_UNCERTAIN);

    for (size_t i = 0; i < index.size(); ++i) {
        if (!filters.type_chosen(i) || !filters.folder_chosen(i)) continue;
        const bool skipped = filters.skipped(i);
        if (result.cutoff) {
            const auto& interval = (*dates)[i];
            // With a cutoff of 10 March, an interval of 1 to 9 March is dropped, 8 to 12 March is
            // uncertain, and one starting on 10 March or later is in.
            if (interval && interval->latest < *result.cutoff) continue;  // certainly older
            if (!interval || interval->earliest < *result.cutoff) {
                // Counted before the include_uncertain test, so the count also covers uncertain
                // items that are then left out, but not skipped ones.
                if (!skipped) ++result.uncertain;
                if (!include_uncertain) continue;
            }
        }
        result.candidates.push_back({i, skipped});
        if (skipped) continue;
        // Appended in ascending order, which kept_range relies on for its binary search.
        result.kept.push_back(i);
        // Tested before the category: an item of `files` counts as regular whatever its category,
        // so express counts only unsupported items.
        if (index.is_regular(i)) {
            ++result.regular;
        } else if (index.category_key(i) == "express") {
            ++result.express;
        } else {
            ++result.unsupported;
        }
    }

    result.options = plan_options(options, result.cutoff);
    // Concerns kept items only, so excluding every Express project lifts the demand for a format.
    if (result.express > 0 && result.options[option_key::EXPRESS_FORMATS].empty()) {
        throw ValidationError(FORMAT_MESSAGE);
    }
    // The id depends on the snapshot and the options, not on the items kept; the clock enters
    // through the cutoff alone.
    const Json identity_source = Json::array({snapshot, result.options});
    // is_selection_id checks for this length, so the two must change together.
    result.id = sha256_hex(dump_canonical(identity_source)).substr(0, 20);
    return result;
}

}  // namespace kestrabel
