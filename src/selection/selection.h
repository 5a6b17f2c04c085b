#pragma once
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/json_io.h"
#include "selection/categories.h"
#include "selection/dates.h"
#include "selection/selection_index.h"

namespace kestrabel {

// The criteria the user chooses before any scan, in the order the settings keep them.
// skip_saved is there only when true: an incremental run that takes unchanged files from
// earlier scans instead of copying them again.
inline constexpr std::array<const char*, 5> CRITERIA_KEYS = {
    option_key::MONTHS, option_key::TYPES, option_key::INCLUDE_UNCERTAIN,
    option_key::EXPRESS_FORMATS, option_key::SKIP_SAVED};

// The criteria among options (or criteria), each key only where it is given.
Json criteria_of(const Json& options);

// Whether criteria can lead a scan to a review: an object whose months, when given, is a range
// the selection offers and whose types name at least one source category. Anything else (null,
// {}, a hand-edited value) is no criteria at all, so that the criteria window is asked first.
bool has_criteria(const Json& criteria);

// The options of an inventory before anyone chose: everything, every folder with items.
Json defaults(const Json& data);
Json defaults(const SelectionIndex& index);

// The options the review window opens with; previous is the last applied plan's options
// (null after a fresh rescan). Throws ValidationError without criteria (see has_criteria).
Json review_options(const Json& data, const Json& criteria, const Json& previous = nullptr);

// The inventory narrowed to the chosen items, with its identity and counts.
// Throws ValidationError for an unsupported months value or a missing Express format.
Json create_selection(const Json& data, const Json& options,
                      std::optional<LocalTime> now = std::nullopt);
// The same from an index made once for many selections; the items are copied only here.
Json create_selection(const SelectionIndex& index, const Json& options,
                      std::optional<LocalTime> now = std::nullopt);

// create_selection's plan written as write_state writes it, each kept item made a document only
// while it is written: the plan of an index over packed items is never whole in memory.
void write_selection(std::FILE* file, const SelectionIndex& index, const Json& options,
                     std::optional<LocalTime> now = std::nullopt);

// A plan's counts, as the plan's "summary" keeps them.
struct PlanSummary {
    long regular = 0;
    long express = 0;
    long unsupported = 0;
    long uncertain = 0;
};
Json summary_json(const PlanSummary& summary);
// The counts of a plan (a saved one may be damaged: a missing or odd count reads as 0).
PlanSummary plan_summary(const Json& plan);

// Writes the plan's queue atomically under regular/.adobe-backup/selections/{id}/queue.json.
std::filesystem::path save_selection(const std::filesystem::path& regular, const Json& plan);

}  // namespace kestrabel
