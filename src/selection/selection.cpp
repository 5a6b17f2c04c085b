/*
 * Turns chosen options into a plan: a copy of the inventory whose two lists hold the kept items,
 * together with an id, the options and the counts. select_items does the choosing on a
 * SelectionIndex and returns item numbers, which the helpers here lay out as JSON.
 * create_selection builds the plan whole in memory; write_selection builds the same layout with
 * empty lists and has the items read in while the plan is written. Before a selection come the
 * default options and the criteria checks; after it, save_selection stores a plan's queue in a
 * folder named by its id.
 */
#include "selection/selection.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"

namespace kestrabel {
namespace {

Json default_options(std::vector<std::string> folders) {
    Json types = Json::array();
    for (const auto& type : TYPES)
        types.push_back(type.key);
    // Months 0 sets no cutoff, and with every type and folder listed and no id excluded nothing is
    // filtered out. The format list must not be empty, or select_items would refuse a selection
    // that keeps an Express project.
    return Json{{option_key::MONTHS, 0},
                {option_key::TYPES, types},
                {option_key::FOLDERS, std::move(folders)},
                {option_key::EXCLUDED_IDS, Json::array()},
                {option_key::INCLUDE_UNCERTAIN, true},
                {option_key::EXPRESS_FORMATS, {"psd", "png", "mp4", "pptx"}}};
}

using KeptRange =
    std::pair<std::vector<size_t>::const_iterator, std::vector<size_t>::const_iterator>;

// The kept items of `files` (regular) or of `unsupported`.
KeptRange kept_range(const std::vector<size_t>& kept, size_t file_count, bool regular) {
    // A binary search, so kept must be ascending, as select_items leaves it. With kept {0, 2, 5,
    // 7} and 5 files the split falls before 5: items 0 and 2 are files, 5 and 7 unsupported.
    const auto split = std::partition_point(
        kept.begin(), kept.end(), [file_count](size_t item) { return item < file_count; });
    return regular ? KeptRange{kept.begin(), split} : KeptRange{split, kept.end()};
}

// The kept items of one list, at their final size. Items are numbered as the index numbers
// them, `files` first.
Json kept_items(const SelectionIndex& index, const std::vector<size_t>& kept, bool regular) {
    const auto [first, last] = kept_range(kept, index.file_count(), regular);
    Json list = Json::array();
    auto& array = list.get_ref<Json::array_t&>();
    array.reserve(static_cast<size_t>(last - first));
    for (auto item = first; item != last; ++item)
        array.push_back(index.item_copy(*item));
    return list;
}

// kept(regular) gives the queue's list of kept files or unsupported items.
template <class KeptList>
Json selection_queue(const Json& data, const SelectionResult& result, const KeptList& kept) {
    // Room for every member first: the library's object copies its members deeply whenever it
    // grows, and this one holds the whole list of files.
    Json queue = Json::object();
    // Up to four members may be added to those of data: both lists when absent, selection and
    // express_formats.
    make_room(queue, data.size() + 4);
    for (const auto& [key, value] : data.items()) {
        if (key == "files") {
            queue[key] = kept(true);
        } else if (key == "unsupported") {
            queue[key] = kept(false);
        } else if (key == "snapshot") {
            // The id in the name keeps selections of one inventory apart. The value must be a
            // string here, which select_items has checked by throwing otherwise.
            queue[key] = value.template get<std::string>() + "-selection-" + result.id;
        } else {
            queue[key] = value;
        }
    }
    // An inventory without one of the lists still gets it, because write_selection looks both up
    // with at(), which throws on a missing key.
    if (!queue.contains("files")) queue["files"] = kept(true);
    if (!queue.contains("unsupported")) queue["unsupported"] = kept(false);
    // Set after the loop, so that they replace members of the same names copied from data.
    queue["selection"] = result.options;
    queue["express_formats"] = result.options.at(option_key::EXPRESS_FORMATS);
    return queue;
}

Json plan_of(SelectionResult result, Json queue) {
    // Members one by one, with room for all: an initializer list, or an object that grows,
    // would copy the whole queue.
    Json plan = Json::object();
    make_room(plan, 4);
    plan["id"] = result.id;
    plan["queue"] = std::move(queue);
    plan["options"] = std::move(result.options);
    plan["summary"] =
        summary_json({result.regular, result.express, result.unsupported, result.uncertain});
    return plan;
}

// The form select_items gives an id: 20 lowercase hexadecimal digits. No slash or dot passes, so
// the text stays a single folder name.
bool is_selection_id(const Json& id) {
    if (!id.is_string()) return false;
    const auto& text = id.get_ref<const std::string&>();
    return text.size() == 20 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

Json defaults(const Json& data) {
    std::vector<std::string> keys;
    for (const char* list : {"files", "unsupported"}) {
        for (const auto& item : list_member(data, list))
            keys.push_back(folder_key(item));
    }
    // unique drops only neighbouring duplicates, hence the sort first: {"b", "a", "b"} becomes
    // {"a", "b"}.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return default_options(std::move(keys));
}

Json defaults(const SelectionIndex& index) {
    return default_options(index.all_folders());
}

Json review_options(const Json& data, const Json& criteria, const Json& previous) {
    if (!has_criteria(criteria)) {
        throw ValidationError("Choose dates and file types before scanning.");
    }
    // Three layers, the later winning: defaults, previous, criteria. With months 6 in previous and
    // 3 in criteria the result is 3, while previous folders and excluded ids survive, being no
    // criteria.
    Json options = defaults(data);
    if (previous.is_object()) {
        for (const auto& [key, value] : previous.items())
            options[key] = value;
    }
    options.erase(option_key::SKIP_SAVED);  // a criterion: it comes from the criteria alone
    for (const char* key : CRITERIA_KEYS) {
        if (criteria.contains(key)) options[key] = criteria.at(key);
    }
    return options;
}

bool has_criteria(const Json& criteria) {
    if (!criteria.is_object()) return false;
    const SelectionChoices choices = read_choices(criteria);
    if (!member_or_null(criteria, option_key::MONTHS).is_null()) {
        // Absent or null months are accepted and never get here. A value that is given but comes
        // back empty from read_choices is refused, as is a number that months_option would throw
        // on later.
        const std::optional<long long> months = choices.months;
        if (!months ||
            (*months != 0 && *months != 3 && *months != 6 && *months != 12 && *months != 24)) {
            return false;
        }
    }
    // One known type is enough, and unknown ones beside it do no harm. An empty list gives false.
    return std::any_of(choices.types.begin(), choices.types.end(),
                       [](const std::string& key) { return type_index(key) >= 0; });
}

Json criteria_of(const Json& options) {
    if (!options.is_object()) return nullptr;
    Json criteria = Json::object();
    for (const char* key : CRITERIA_KEYS) {
        if (options.contains(key)) criteria[key] = options.at(key);
    }
    // Compared with a JSON true, so false, 1 and "true" are all dropped, just as plan_options
    // does.
    if (criteria.contains(option_key::SKIP_SAVED) &&
        criteria[option_key::SKIP_SAVED] != Json(true)) {
        criteria.erase(option_key::SKIP_SAVED);
    }
    return criteria;
}

Json create_selection(const Json& data, const Json& options, std::optional<LocalTime> now) {
    // The index refers to data and lasts for this call; the returned plan owns copies of its
    // items.
    const SelectionIndex index(data);
    return create_selection(index, options, now);
}

Json create_selection(const SelectionIndex& index, const Json& options,
                      std::optional<LocalTime> now) {
    SelectionResult result = select_items(index, options, now);
    const auto kept = [&](bool regular) { return kept_items(index, result.kept, regular); };
    // Must come before plan_of, which takes over result while the queue still needs its kept
    // items, id and options.
    Json queue = selection_queue(index.data(), result, kept);
    return plan_of(std::move(result), std::move(queue));
}

void write_selection(std::FILE* file, const SelectionIndex& index, const Json& options,
                     std::optional<LocalTime> now) {
    SelectionResult result = select_items(index, options, now);
    // Taken out before plan_of consumes result. The readers below hold iterators into this vector,
    // so it has to live until write_state returns.
    const std::vector<size_t> kept = std::move(result.kept);
    const auto placeholder = [](bool) { return Json::array(); };
    Json queue = selection_queue(index.data(), result, placeholder);
    const Json plan = plan_of(std::move(result), std::move(queue));
    std::vector<SplicedList> lists;
    for (const bool regular : {true, false}) {
        const auto [first, last] = kept_range(kept, index.file_count(), regular);
        // The list is named by its address inside plan, so plan must stay in place and unchanged
        // from here on. Entry n of a list is item first[n]: with kept {0, 2, 5, 7} and 5 files,
        // entry 1 of unsupported reads item 7. The iterator is captured by value because it ends
        // with the loop pass.
        lists.push_back({&plan.at("queue").at(regular ? "files" : "unsupported"),
                         static_cast<size_t>(last - first), [&index, first](size_t n, Json& into) {
                             index.read_item(first[n], into);
                         }});
    }
    write_state(file, plan, lists);
}

Json summary_json(const PlanSummary& summary) {
    return Json{{"regular", summary.regular},
                {"express", summary.express},
                {"unsupported", summary.unsupported},
                {"uncertain", summary.uncertain}};
}

PlanSummary plan_summary(const Json& plan) {
    const Json& summary = member_or_null(plan, "summary");
    const auto count = [&summary](const char* key) {
        const Json& value = member_or_null(summary, key);
        // Only a JSON integer counts: 3 reads as 3, but 3.0 and "3" read as 0.
        return value.is_number_integer() ? value.get<long>() : 0L;
    };
    return {count("regular"), count("express"), count("unsupported"), count("uncertain")};
}

std::filesystem::path save_selection(const std::filesystem::path& regular, const Json& plan) {
    const Json& id = member_or_null(plan, "id");
    // The plan may come back from a settings file; its id becomes a folder name.
    if (!is_selection_id(id)) throw ValidationError("The selection has no valid identity.");
    // Only the queue is stored; it carries the options itself, under "selection".
    const Json& queue = member_or_null(plan, "queue");
    if (!queue.is_object()) throw ValidationError("The selection has no queue.");
    const auto folder =
        regular / path_from_text(STATE_FOLDER) / "selections" / id.get<std::string>();
    // Both calls can fail in the file system, and either failure is reported as a FileSystemError
    // naming the selection's folder. Errors from writing the queue below pass through as they are.
    try {
        open_state_folder(regular);
        create_private_folders(folder);
    } catch (const std::filesystem::filesystem_error& error) {
        throw FileSystemError("Could not create the folder " + path_text(folder) + ": " +
                              error.code().message() + ".");
    }
    const auto path = folder / "queue.json";
    atomic_replace(path, dump_state(queue));
    return path;
}

}  // namespace kestrabel
