#pragma once
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json_io.h"

namespace kestrabel {

struct Choice {
    std::string_view key;
    std::string_view label;
};

// File categories in display order; the keys are what criteria and options store.
inline constexpr std::array<Choice, 15> TYPES = {{
    {"psd", "Photoshop (PSD / PSB)"},
    {"ai", "Illustrator"},
    {"jpg", "JPEG"},
    {"png", "PNG"},
    {"pdf", "PDF"},
    {"svg", "SVG"},
    {"tiff", "TIFF"},
    {"gif", "GIF"},
    {"webp", "WebP"},
    {"video", "Video"},
    {"audio", "Audio"},
    {"office", "Office documents"},
    {"archive", "Archives"},
    {"express", "Adobe Express projects"},
    {"other", "Other / unsupported"},
}};

// Express export kinds a user may request, in display order.
inline constexpr std::array<Choice, 5> EXPORTS = {{
    {"psd", "PSD"},
    {"png", "PNG"},
    {"pdf", "PDF"},
    {"mp4", "MP4"},
    {"pptx", "PowerPoint"},
}};

// The label of a category key; an unknown key is shown as itself.
std::string_view type_label(std::string_view key);

// Local wall-clock date-time without a zone, to the microsecond.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// The span in which an item's last modification lies; earliest <= latest.
struct DateInterval {
    LocalTime earliest;
    LocalTime latest;
    bool operator==(const DateInterval&) const = default;
};

// The category key of an inventory item, always one of the TYPES keys.
std::string_view file_type(const Json& item);

// The item's folder names joined with "/"; empty for the starting folder.
std::string folder_key(const Json& item);

// value moved back by whole calendar months, the day clamped to the new month's length.
LocalTime months_before(LocalTime value, long long months);

// When the item was last modified, read from Adobe's texts; anchor is the moment at which
// relative texts ("3 days ago") were read. No interval when the texts say nothing usable.
std::optional<DateInterval> date_interval(const Json& item, LocalTime anchor);

// An ISO 8601 date or date-time; a value with a UTC offset is converted to local time.
std::optional<LocalTime> read_iso_datetime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" when there is a fraction.
std::string iso_datetime_text(LocalTime value);

LocalTime local_from_fields(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0, int microsecond = 0);
LocalTime to_local_time(SystemTime when);
LocalTime local_now();

// The options of an inventory before anyone chose: everything, every folder with items.
Json defaults(const Json& data);

// The options the review window opens with; previous is the last applied plan's options
// (null after a fresh rescan). Throws ValidationError without criteria.
Json review_options(const Json& data, const Json& criteria, const Json& previous = nullptr);

// The inventory narrowed to the chosen items, with its identity and counts.
// Throws ValidationError for an unsupported months value or a missing Express format.
Json create_selection(const Json& data, const Json& options,
                      std::optional<LocalTime> now = std::nullopt);

// Writes the plan's queue atomically under regular/.adobe-backup/selections/{id}/queue.json.
std::filesystem::path save_selection(const std::filesystem::path& regular, const Json& plan);

}  // namespace kestrabel
