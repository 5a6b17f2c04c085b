#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_io.h"

namespace kestrabel {

// The members of selection options, and of the criteria among them, named here once.
namespace option_key {
inline constexpr const char* MONTHS = "months";
inline constexpr const char* TYPES = "types";
inline constexpr const char* FOLDERS = "folders";
inline constexpr const char* EXCLUDED_IDS = "excluded_ids";
inline constexpr const char* INCLUDE_UNCERTAIN = "include_uncertain";
inline constexpr const char* EXPRESS_FORMATS = "express_formats";
// An incremental run: files already backed up from an earlier scan are not copied again.
inline constexpr const char* SKIP_SAVED = "skip_saved";
// Worked out by the selection: the earliest date kept, null with months 0.
inline constexpr const char* CUTOFF = "cutoff";
}  // namespace option_key

// Selection options (or the criteria among them) as the windows and the command line read and
// change them. The record itself stays JSON in the settings, plans and queues: members no
// reader knows pass through unchanged, a value written by hand reaches the selection as it is
// and is refused there in plain words, and the selection's identity, a hash of the options'
// text, stays what it was. Reading takes what each member holds of the kind it should have.
struct SelectionChoices {
    std::optional<long long> months;  // a whole number (0: everything); none for anything else
    std::vector<std::string> types;   // the texts among `types`, in order
    std::optional<std::vector<std::string>> folders;  // none without a list
    std::vector<std::string> excluded_ids;
    bool include_uncertain = true;  // false only when false
    std::vector<std::string> express_formats;
    bool skip_saved = false;  // true only when true

    bool has_type(std::string_view key) const;
    bool has_format(std::string_view key) const;
};

SelectionChoices read_choices(const Json& options);

// Sets what the review window chooses, every other member left as it is: months when given,
// types, folders when given, include_uncertain, express_formats and skip_saved.
void write_choices(Json& options, const SelectionChoices& choices);
// skip_saved is there only when true, so that every selection made without it keeps its
// identity.
void set_skip_saved(Json& options, bool skip);
void set_excluded_ids(Json& options, const std::vector<std::string>& ids);

}  // namespace kestrabel
