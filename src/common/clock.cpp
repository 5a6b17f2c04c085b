/*
 * Turns moments into local or UTC text by flooring them to whole seconds, splitting those into
 * calendar fields and formatting the fields with strftime. If the system cannot give the fields, a
 * zeroed std::tm is formatted instead and no error is raised.
 */
#include "common/clock.h"

#include <cstdio>
#include <ctime>

#include "common/system_files.h"

namespace kestrabel {
namespace {

std::tm utc_tm(std::time_t seconds) {
    return system_files::utc_fields(seconds).value_or(std::tm{});
}

std::string format_tm(const std::tm& tm, const char* pattern) {
    char buffer[64];
    // strftime returns 0 when the result does not fit, which would give an empty string.
    size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
    return std::string(buffer, n);
}

}  // namespace

std::tm local_tm(SystemTime when) {
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    return system_files::local_fields(seconds).value_or(std::tm{});
}

std::string local_time_text(SystemTime when) {
    return format_tm(local_tm(when), "%Y-%m-%d %H:%M:%S");
}

std::string local_time_text() {
    return local_time_text(std::chrono::system_clock::now());
}

std::string local_iso_seconds(SystemTime when) {
    return format_tm(local_tm(when), "%Y-%m-%dT%H:%M:%S");
}

std::string utc_timestamp(SystemTime when) {
    using namespace std::chrono;
    // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s becomes second
    // -1 plus 750000 microseconds.
    auto whole = floor<seconds>(when);
    auto micros = duration_cast<microseconds>(when - whole).count();
    std::string text = format_tm(utc_tm(system_clock::to_time_t(whole)), "%Y-%m-%dT%H:%M:%S");
    if (micros != 0) {
        char fraction[32];
        // Padded to six digits, so 1500 microseconds reads ".001500".
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        text += fraction;
    }
    return text + "+00:00";
}

std::string utc_timestamp() {
    return utc_timestamp(std::chrono::system_clock::now());
}

}  // namespace kestrabel
