#include "selection/selection.h"

#include <algorithm>
#include <string>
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
    return Json{{"months", 0},
                {"types", types},
                {"folders", std::move(folders)},
                {"excluded_ids", Json::array()},
                {"include_uncertain", true},
                {"express_formats", {"psd", "png", "mp4", "pptx"}}};
}

// Copies of the kept items of one list, allocated once at their final size.
Json copies_of(const SelectionIndex& index, const std::vector<size_t>& kept, bool regular) {
    const auto split = std::partition_point(
        kept.begin(), kept.end(), [&index](size_t item) { return index.is_regular(item); });
    const auto first = regular ? kept.begin() : split;
    const auto last = regular ? split : kept.end();
    Json list = Json::array();
    auto& array = list.get_ref<Json::array_t&>();
    array.reserve(static_cast<size_t>(last - first));
    for (auto item = first; item != last; ++item)
        array.push_back(index.item(*item));
    return list;
}

Json selection_queue(const SelectionIndex& index, const SelectionResult& result) {
    Json queue = Json::object();
    for (const auto& [key, value] : index.data().items()) {
        if (key == "files") {
            queue[key] = copies_of(index, result.kept, true);
        } else if (key == "unsupported") {
            queue[key] = copies_of(index, result.kept, false);
        } else if (key == "snapshot") {
            queue[key] = value.get<std::string>() + "-selection-" + result.id;
        } else {
            queue[key] = value;
        }
    }
    if (!queue.contains("files")) queue["files"] = copies_of(index, result.kept, true);
    if (!queue.contains("unsupported")) queue["unsupported"] = copies_of(index, result.kept, false);
    queue["selection"] = result.options;
    queue["express_formats"] = result.options.at("express_formats");
    return queue;
}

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
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return default_options(std::move(keys));
}

Json defaults(const SelectionIndex& index) {
    return default_options(index.all_folders());
}

Json review_options(const Json& data, const Json& criteria, const Json& previous) {
    if (!criteria.is_object() || criteria.empty()) {
        throw ValidationError("Choose dates and file types before scanning.");
    }
    Json options = defaults(data);
    if (previous.is_object()) {
        for (const auto& [key, value] : previous.items())
            options[key] = value;
    }
    options.erase(SKIP_SAVED);  // a criterion: it comes from the criteria alone
    for (const char* key : CRITERIA_KEYS) {
        if (criteria.contains(key)) options[key] = criteria.at(key);
    }
    return options;
}

Json criteria_of(const Json& options) {
    if (!options.is_object()) return nullptr;
    Json criteria = Json::object();
    for (const char* key : CRITERIA_KEYS) {
        if (options.contains(key)) criteria[key] = options.at(key);
    }
    if (criteria.contains(SKIP_SAVED) && criteria[SKIP_SAVED] != Json(true)) {
        criteria.erase(SKIP_SAVED);
    }
    return criteria;
}

Json create_selection(const Json& data, const Json& options, std::optional<LocalTime> now) {
    const SelectionIndex index(data);
    return create_selection(index, options, now);
}

Json create_selection(const SelectionIndex& index, const Json& options,
                      std::optional<LocalTime> now) {
    SelectionResult result = select_items(index, options, now);
    // Members one by one: an initializer list would copy the whole queue.
    Json plan = Json::object();
    plan["id"] = result.id;
    plan["queue"] = selection_queue(index, result);
    plan["options"] = std::move(result.options);
    plan["summary"] =
        summary_json({result.regular, result.express, result.unsupported, result.uncertain});
    return plan;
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
        return value.is_number_integer() ? value.get<long>() : 0L;
    };
    return {count("regular"), count("express"), count("unsupported"), count("uncertain")};
}

std::filesystem::path save_selection(const std::filesystem::path& regular, const Json& plan) {
    const Json& id = member_or_null(plan, "id");
    // The plan may come back from a settings file; its id becomes a folder name.
    if (!is_selection_id(id)) throw ValidationError("The selection has no valid identity.");
    const Json& queue = member_or_null(plan, "queue");
    if (!queue.is_object()) throw ValidationError("The selection has no queue.");
    const auto folder =
        regular / path_from_text(STATE_FOLDER) / "selections" / id.get<std::string>();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw FileSystemError("Could not create the folder " + path_text(folder) + ": " +
                              error.message() + ".");
    }
    const auto path = folder / "queue.json";
    atomic_replace(path, dump_state(queue));
    return path;
}

}  // namespace kestrabel
