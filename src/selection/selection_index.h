#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_io.h"
#include "common/json_text.h"
#include "common/packed_json.h"
#include "selection/categories.h"
#include "selection/dates.h"
#include "selection/selection_options.h"

namespace kestrabel {

// What the selection needs of every item of an inventory, worked out once: its category,
// folder key and identifier, and on first need its date interval. The items are numbered
// together: the inventory's `files` first (0 to file_count() - 1), then its `unsupported`
// items, each list in stored order. Keeps a reference to the inventory (and to its packed
// items), which must outlive the index unchanged.
// When an index reads the items' dates of an inventory that has `created`: while it is made,
// or on the first call of intervals(), for a caller that may never need them.
enum class DateReading { WithIndex, WhenAsked };

class SelectionIndex {
public:
    explicit SelectionIndex(const Json& data, DateReading dates = DateReading::WithIndex);
    // The same over an inventory read with its lists packed: head is the inventory with those
    // lists empty, and items holds its `files` and `unsupported`.
    SelectionIndex(const Json& head, const PackedLists& items,
                   DateReading dates = DateReading::WithIndex);
    SelectionIndex(const SelectionIndex&) = delete;
    SelectionIndex& operator=(const SelectionIndex&) = delete;

    // The inventory; its lists are empty when its items are packed.
    const Json& data() const { return data_; }
    size_t size() const { return categories_.size(); }
    size_t file_count() const { return file_count_; }
    bool is_regular(size_t item) const { return item < file_count_; }
    // Each item's members of those keys in turn with its number, as find_members gives them;
    // of a packed item only those members are made, each only during the call.
    template <size_t N, class Visit>
    void for_each_item_members(const std::array<std::string_view, N>& keys, Visit&& visit) const;
    // The item in the inventory. An index over packed items has no such document and throws
    // std::logic_error.
    const Json& item(size_t item) const;
    // The item as a document of its own, or made in into as PackedLists::read makes it.
    Json item_copy(size_t item) const;
    void read_item(size_t item, Json& into) const;

    // The position of the item's category in TYPES, and its key.
    int category(size_t item) const { return categories_[item]; }
    std::string_view category_key(size_t item) const { return TYPES[categories_[item]].key; }

    // The distinct folder keys of all items, sorted; the item's own key.
    const std::vector<std::string>& all_folders() const { return folders_; }
    size_t folder(size_t item) const { return folder_of_[item]; }
    const std::string& folder_text(size_t item) const { return folders_[folder_of_[item]]; }

    // The item's `id` as text. Items with the same text share an id group.
    std::string_view id(size_t item) const { return ids_[item]; }
    size_t id_group(size_t item) const { return id_group_of_[item]; }
    size_t id_group_count() const { return group_has_file_.size(); }
    std::optional<size_t> find_id_group(std::string_view id) const;
    // Whether an entry of `files` has an id of the group.
    bool id_group_has_file(size_t group) const { return group_has_file_[group] != 0; }

    // The number of `unsupported` items whose category is `express`.
    size_t express_available() const { return express_available_; }

    // The moment relative dates were read: the inventory's `created`, when readable.
    const std::optional<LocalTime>& created() const { return created_; }

    // Date intervals against anchor, item by item: worked out with the index when the
    // inventory has `created` (its anchor) and the dates are read with it, else once for the
    // first anchor asked for; nullptr for another.
    const std::vector<std::optional<DateInterval>>* intervals(LocalTime anchor) const;
    // The same worked out afresh, for any anchor.
    std::vector<std::optional<DateInterval>> read_intervals(LocalTime anchor) const;

private:
    void index_items(size_t files, size_t unsupported, DateReading dates);
    void sort_folders(std::unordered_map<std::string, std::uint32_t> numbers);
    std::string_view id_text(const Json& value);
    void add_id(const Json& value, bool regular);
    static std::uint64_t id_tag(std::string_view id);
    static size_t slot_item(std::uint64_t slot);
    size_t id_slot(std::string_view id, std::uint64_t tag) const;

    const Json& data_;
    const PackedLists* packed_ = nullptr;
    std::optional<size_t> packed_files_;
    std::optional<size_t> packed_unsupported_;
    size_t file_count_ = 0;
    std::vector<std::uint8_t> categories_;
    std::vector<std::string> folders_;
    std::vector<std::uint32_t> folder_of_;
    // Into the inventory's strings, or into id_texts_: ids that are not strings, as JSON text,
    // and every id of packed items.
    std::vector<std::string_view> ids_;
    TextStore id_texts_;
    std::vector<std::uint64_t> id_slots_;  // hash and first item of each id, 0 for none
    std::vector<std::uint32_t> id_group_of_;
    std::vector<std::uint8_t> group_has_file_;
    size_t express_available_ = 0;
    std::optional<LocalTime> created_;

    mutable std::once_flag dates_once_;
    mutable LocalTime dates_anchor_{};
    mutable std::vector<std::optional<DateInterval>> dates_;
};

template <size_t N, class Visit>
void SelectionIndex::for_each_item_members(const std::array<std::string_view, N>& keys,
                                           Visit&& visit) const {
    size_t number = 0;
    if (packed_ == nullptr) {
        for (const char* list : {"files", "unsupported"}) {
            for (const auto& item : list_member(data_, list))
                visit(number++, find_members<N>(item, keys));
        }
        return;
    }
    static const Json NONE;
    std::array<Json, N> values;
    std::array<bool, N> present{};
    std::array<const Json*, N> found;
    for (const auto& list : {packed_files_, packed_unsupported_}) {
        if (!list) continue;
        for (size_t n = 0; n < packed_->size(*list); ++n) {
            packed_->read_members(*list, n, keys, values, present);
            for (size_t k = 0; k < N; ++k)
                found[k] = present[k] ? &values[k] : &NONE;
            visit(number++, found);
        }
    }
}

// The category, folder and skip choices of selection options, item by item. Throws
// ValidationError when `types`, `folders` or `excluded_ids` is there but no list.
class ItemFilters {
public:
    ItemFilters(const SelectionIndex& index, const Json& options);
    bool type_chosen(size_t item) const { return types_[index_.category(item)]; }
    bool folder_chosen(size_t item) const { return folders_[index_.folder(item)] != 0; }
    bool skipped(size_t item) const { return skipped_groups_[index_.id_group(item)] != 0; }

private:
    const SelectionIndex& index_;
    std::array<bool, TYPES.size()> types_{};
    std::vector<std::uint8_t> folders_;
    std::vector<std::uint8_t> skipped_groups_;
};

struct SelectionCandidate {
    size_t item;   // numbered as SelectionIndex numbers items
    bool skipped;  // its id is among `excluded_ids`: listed, but greyed and not kept
};

// A selection worked out as item numbers; create_selection turns it into a plan.
struct SelectionResult {
    std::vector<size_t> kept;  // the plan's items in inventory order, files first
    // Every item the category, folder and date filters let through, skipped or not, in
    // inventory order: the review window's preview. It does not depend on the skips or on
    // the Express-format rule, so a skipped item keeps its row.
    std::vector<SelectionCandidate> candidates;
    int regular = 0;
    int express = 0;
    int unsupported = 0;
    int uncertain = 0;
    std::string id;                   // the selection identity
    Json options;                     // the plan's normalised options, `cutoff` included
    std::optional<LocalTime> cutoff;  // none with months 0
};

// The selection of the indexed inventory under options, as create_selection makes it but
// without copying any item. Throws ValidationError as create_selection does.
SelectionResult select_items(const SelectionIndex& index, const Json& options,
                             std::optional<LocalTime> now = std::nullopt);

}  // namespace kestrabel
