#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json_io.h"
#include "common/packed_json.h"
#include "selection/selection_index.h"

namespace kestrabel {

// The folder name a snapshot's reports live in: "A–Z a–z 0–9 _ -" kept, everything else "_",
// at most 100 characters; "unknown-snapshot" for an empty snapshot.
std::string report_name(const Json& snapshot);

// Writes inventory.csv, folders.csv, summary.json and summary.html of an inventory into
// "{destination}/Inventory Reports/{report name}" and returns that folder. options are the
// user's selection options (null: nothing evaluated); reviewed tells that the user applied
// them. now (default: the clock) is the report's time and the day the selection is read on.
// File-system errors reach the caller, as does a link planted below the destination (never
// written through); a rejected selection is reported, not thrown.
std::filesystem::path write_reports(const std::filesystem::path& destination, const Json& data,
                                    const Json& options = nullptr, bool reviewed = false,
                                    std::optional<SystemTime> now = std::nullopt);
// The same from an inventory read with its lists packed (head holds them empty).
std::filesystem::path write_reports(const std::filesystem::path& destination, const Json& head,
                                    const PackedLists& items, const Json& options = nullptr,
                                    bool reviewed = false,
                                    std::optional<SystemTime> now = std::nullopt);
// The same from the index a review window already made of the inventory.
std::filesystem::path write_reports(const std::filesystem::path& destination,
                                    const SelectionIndex& index, const Json& options = nullptr,
                                    bool reviewed = false,
                                    std::optional<SystemTime> now = std::nullopt);

// The text to store in a spreadsheet cell: a text that a spreadsheet would read as a formula
// gets a leading apostrophe. null is empty; other values are their text form.
std::string excel_cell(const Json& value);

}  // namespace kestrabel
