/*
 * Converts between the JSON options record and a typed SelectionChoices. Reading is lenient: a
 * member of the wrong kind becomes none, an empty list or its default instead of an error. Writing
 * changes single members of the caller's record in place, so members not named here survive a
 * read, change and write round trip.
 */
#include "selection/selection_options.h"

#include <algorithm>
#include <cmath>

namespace kestrabel {
namespace {

// Accepts 12 and 12.0 alike; 12.5, text and null give none.
std::optional<long long> whole_number(const Json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    // Beyond this a double is no count of months, and converting it would be undefined.
    if (std::trunc(number) != number || std::abs(number) > 1e15) return std::nullopt;
    return static_cast<long long>(number);
}

std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& value : list) {
        if (value.is_string()) out.push_back(value.get<std::string>());
    }
    return out;
}

bool has(const std::vector<std::string>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

bool SelectionChoices::has_type(std::string_view key) const {
    return has(types, key);
}

bool SelectionChoices::has_format(std::string_view key) const {
    return has(express_formats, key);
}

SelectionChoices read_choices(const Json& options) {
    SelectionChoices out;
    out.months = whole_number(member_or_null(options, option_key::MONTHS));
    out.types = texts(member_or_null(options, option_key::TYPES));
    const Json& folders = member_or_null(options, option_key::FOLDERS);
    // Tested here because texts() returns an empty list for a non-list too, which would blur "no
    // list given" with "an empty list given".
    if (folders.is_array()) out.folders = texts(folders);
    out.excluded_ids = texts(member_or_null(options, option_key::EXCLUDED_IDS));
    // The two flags compare in opposite ways so that a missing or mistyped member falls to its
    // default: true here, false for skip_saved.
    out.include_uncertain = member_or_null(options, option_key::INCLUDE_UNCERTAIN) != Json(false);
    out.express_formats = texts(member_or_null(options, option_key::EXPRESS_FORMATS));
    out.skip_saved = member_or_null(options, option_key::SKIP_SAVED) == Json(true);
    return out;
}

void write_choices(Json& options, const SelectionChoices& choices) {
    // Without months the old member stays, even one that read_choices could not take as a number.
    if (choices.months) options[option_key::MONTHS] = *choices.months;
    options[option_key::TYPES] = choices.types;
    if (choices.folders) options[option_key::FOLDERS] = *choices.folders;
    options[option_key::INCLUDE_UNCERTAIN] = choices.include_uncertain;
    options[option_key::EXPRESS_FORMATS] = choices.express_formats;
    set_skip_saved(options, choices.skip_saved);
}

void set_skip_saved(Json& options, bool skip) {
    if (skip) {
        options[option_key::SKIP_SAVED] = true;
    } else if (options.is_object()) {
        // Erasing by key throws on JSON that is not an object, such as null.
        options.erase(option_key::SKIP_SAVED);
    }
}

void set_excluded_ids(Json& options, const std::vector<std::string>& ids) {
    options[option_key::EXCLUDED_IDS] = ids;
}

}  // namespace kestrabel
