#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json_io.h"

namespace kestrabel {

// Local wall-clock date-time without a zone, to the microsecond.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// The span in which an item's last modification lies; earliest <= latest.
struct DateInterval {
    LocalTime earliest;
    LocalTime latest;
    bool operator==(const DateInterval&) const = default;
};

// value moved back by whole calendar months, the day clamped to the new month's length.
LocalTime months_before(LocalTime value, long long months);

// When the item was last modified, read from Adobe's texts; anchor is the moment at which
// relative texts ("3 days ago") were read. No interval when the texts say nothing usable.
std::optional<DateInterval> date_interval(const Json& item, LocalTime anchor);
// The same from the item's "modified_iso" and "modified" members (null when absent).
std::optional<DateInterval> date_interval(const Json& modified_iso, const Json& modified,
                                          LocalTime anchor);
// The interval one of those texts gives on its own.
std::optional<DateInterval> date_text_interval(std::string_view text, LocalTime anchor);

// The item's modified stamp: a text naming the version Adobe shows, the same on every scan
// until the item changes. Its "modified_iso" unless that reads as a relative age, else its
// "modified" when that is an absolute date; "" when Adobe gives only a relative date.
std::string modified_stamp(const Json& item);

// An ISO 8601 date or date-time; a value with a UTC offset is converted to local time.
std::optional<LocalTime> read_iso_datetime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" when there is a fraction.
std::string iso_datetime_text(LocalTime value);

LocalTime local_from_fields(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0, int microsecond = 0);
LocalTime to_local_time(SystemTime when);
LocalTime local_now();

// The value's day at 00:00.
LocalTime midnight_of(LocalTime value);

// The value held within years 1 to 9999, the years a date is written in.
LocalTime within_written_years(LocalTime value);

}  // namespace kestrabel
