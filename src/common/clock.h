#pragma once
#include <chrono>
#include <string>

namespace kestrabel {

using SystemTime = std::chrono::system_clock::time_point;

// Local wall-clock time as "%Y-%m-%d %H:%M:%S" (CSV logs, the inventory's "created").
std::string local_time_text(SystemTime when);
std::string local_time_text();

// Local time as ISO 8601 to whole seconds, "YYYY-MM-DDTHH:MM:SS".
std::string local_iso_seconds(SystemTime when);

// UTC in ISO 8601 with microseconds and "+00:00"; the fraction is left out when it is zero.
std::string utc_timestamp(SystemTime when);
std::string utc_timestamp();

// Broken-down local time of a moment, using the process's time zone.
std::tm local_tm(SystemTime when);

}  // namespace kestrabel
