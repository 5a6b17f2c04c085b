#include "selection/selection_index.h"

#include <algorithm>
#include <numeric>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/sha256.h"

namespace kestrabel {
namespace {

constexpr const char* MONTHS_MESSAGE = "Choose Everything, 3 months, 6 months, 1 year, or 2 years.";
constexpr const char* FORMAT_MESSAGE =
    "Select at least one Express export format, or uncheck Adobe Express projects.";

// A list option: absent or null is empty; anything but a list is refused.
const Json& option_list(const Json& options, const char* key) {
    static const Json EMPTY = Json::array();
    const Json& list = member_or_null(options, key);
    if (list.is_null()) return EMPTY;
    if (!list.is_array()) {
        throw ValidationError(std::string("The selection option \"") + key + "\" must be a list.");
    }
    return list;
}

Json sorted_distinct(const Json& list) {
    std::vector<Json> values(list.begin(), list.end());
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return Json(values);
}

Json plan_options(const Json& options, const std::optional<LocalTime>& cutoff) {
    Json out = options.is_object() ? options : Json::object();
    out["cutoff"] = cutoff ? Json(iso_datetime_text(*cutoff)) : Json(nullptr);
    for (const char* key : {"types", "folders", "excluded_ids", "express_formats"}) {
        out[key] = sorted_distinct(option_list(options, key));
    }
    return out;
}

int months_option(const Json& options) {
    const Json& value = member_or_null(options, "months");
    long long months = 0;
    if (value.is_number_integer()) {
        months = value.get<long long>();
    } else if (value.is_number_float()) {
        // Compared as a double: converting a huge one to an integer is undefined.
        const double number = value.get<double>();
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
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), text);
    if (found == sorted.end() || *found != text) return std::nullopt;
    return static_cast<size_t>(found - sorted.begin());
}

// Numbers values by their place among the distinct values, which come back sorted.
template <typename Text>
std::vector<std::uint32_t> group_numbers(const std::vector<Text>& values,
                                         std::vector<std::string_view>& distinct) {
    std::vector<std::uint32_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&values](std::uint32_t a, std::uint32_t b) {
        return std::string_view(values[a]) < std::string_view(values[b]);
    });
    std::vector<std::uint32_t> groups(values.size());
    for (std::uint32_t item : order) {
        if (distinct.empty() || distinct.back() != std::string_view(values[item])) {
            distinct.emplace_back(values[item]);
        }
        groups[item] = static_cast<std::uint32_t>(distinct.size() - 1);
    }
    return groups;
}

}  // namespace

SelectionIndex::SelectionIndex(const Json& data) : data_(data), created_(created_of(data)) {
    const Json& files = list_member(data, "files");
    const Json& unsupported = list_member(data, "unsupported");
    file_count_ = files.size();
    items_.reserve(files.size() + unsupported.size());
    for (const Json* list : {&files, &unsupported}) {
        for (const auto& item : *list)
            items_.push_back(&item);
    }
    categories_.reserve(items_.size());
    ids_.reserve(items_.size());
    std::vector<std::string> keys;
    keys.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
        const int category = type_index(file_type(*items_[i]));
        categories_.push_back(static_cast<std::uint8_t>(category));
        if (i >= file_count_ && TYPES[category].key == "express") ++express_available_;
        keys.push_back(folder_key(*items_[i]));
        ids_.push_back(json_text(member_or_null(*items_[i], "id")));
    }
    std::vector<std::string_view> folder_views;
    folder_of_ = group_numbers(keys, folder_views);
    folders_.assign(folder_views.begin(), folder_views.end());
    id_group_of_ = group_numbers(ids_, distinct_ids_);
    group_has_file_.assign(distinct_ids_.size(), 0);
    for (size_t i = 0; i < file_count_; ++i)
        group_has_file_[id_group_of_[i]] = 1;
}

std::optional<size_t> SelectionIndex::find_id_group(std::string_view id) const {
    return position_in(distinct_ids_, id);
}

const std::vector<std::optional<DateInterval>>* SelectionIndex::intervals(LocalTime anchor) const {
    std::call_once(dates_once_, [this, anchor] {
        dates_anchor_ = anchor;
        dates_.reserve(items_.size());
        for (const Json* item : items_)
            dates_.push_back(date_interval(*item, anchor));
    });
    return dates_anchor_ == anchor ? &dates_ : nullptr;
}

ItemFilters::ItemFilters(const SelectionIndex& index, const Json& options)
    : index_(index),
      folders_(index.all_folders().size(), 0),
      skipped_groups_(index.id_group_count(), 0) {
    for (const auto& value : option_list(options, "types")) {
        if (!value.is_string()) continue;
        const int type = type_index(value.get_ref<const std::string&>());
        if (type >= 0) types_[type] = true;
    }
    for (const auto& value : option_list(options, "folders")) {
        if (!value.is_string()) continue;
        const auto folder = position_in(index.all_folders(), value.get_ref<const std::string&>());
        if (folder) folders_[*folder] = 1;
    }
    for (const auto& value : option_list(options, "excluded_ids")) {
        if (!value.is_string()) continue;
        const auto group = index.find_id_group(value.get_ref<const std::string&>());
        if (group) skipped_groups_[*group] = 1;
    }
}

SelectionResult select_items(const SelectionIndex& index, const Json& options,
                             std::optional<LocalTime> now) {
    // The months value is checked before anything else.
    const int months = months_option(options);
    const Json& snapshot = member_or_null(index.data(), "snapshot");
    if (!snapshot.is_string()) throw ValidationError("The inventory has no snapshot identifier.");
    const LocalTime today = midnight_of(now ? *now : local_now());
    const ItemFilters filters(index, options);

    SelectionResult result;
    // Before year 1 no interval starts, so year 1 keeps what an earlier cutoff would; a
    // clock past 9999 is no real one.
    if (months != 0) result.cutoff = within_written_years(months_before(today, months));
    const LocalTime anchor = index.created().value_or(today);
    const auto* dates = result.cutoff ? index.intervals(anchor) : nullptr;
    const bool include_uncertain = flag_option(options, "include_uncertain");

    for (size_t i = 0; i < index.size(); ++i) {
        if (!filters.type_chosen(i) || !filters.folder_chosen(i)) continue;
        const bool skipped = filters.skipped(i);
        if (result.cutoff) {
            const auto interval = dates ? (*dates)[i] : date_interval(index.item(i), anchor);
            if (interval && interval->latest < *result.cutoff) continue;  // certainly older
            if (!interval || interval->earliest < *result.cutoff) {
                if (!skipped) ++result.uncertain;
                if (!include_uncertain) continue;
            }
        }
        result.candidates.push_back({i, skipped});
        if (skipped) continue;
        result.kept.push_back(i);
        if (index.is_regular(i)) {
            ++result.regular;
        } else if (index.category_key(i) == "express") {
            ++result.express;
        } else {
            ++result.unsupported;
        }
    }

    result.options = plan_options(options, result.cutoff);
    if (result.express > 0 && result.options["express_formats"].empty()) {
        throw ValidationError(FORMAT_MESSAGE);
    }
    const Json identity_source = Json::array({snapshot, result.options});
    result.id = sha256_hex(dump_canonical(identity_source)).substr(0, 20);
    return result;
}

}  // namespace kestrabel
