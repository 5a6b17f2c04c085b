/*
 * Cuts buffered pipe bytes into NUL-ended messages and checks process identity by start time.
 */
#include "driver/browser_process.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/paths.h"

namespace kestrabel {

std::optional<std::string> BrowserProcess::take_message() {
    const auto end = buffer_.find('\0');
    if (end == std::string::npos) return std::nullopt;
    std::string message = buffer_.substr(0, end);
    // From "a\0b", "a" is returned and "b" stays until its own NUL arrives.
    buffer_.erase(0, end + 1);
    return message;
}

bool still_running(const HelperProcess& process) {
    const auto now = running_process(process.pid);
    // No process under that pid also gives false.
    return now && now->start == process.start;
}

}  // namespace kestrabel
