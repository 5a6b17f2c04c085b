#pragma once
#include <filesystem>
#include <string>

#include "common/json_io.h"

// The self-test of an installed program: its files, its window and its browser driver,
// checked without showing anything, then a report for whoever installed it.

namespace kestrabel {

// The one heading of the page the driver check opens and reads back.
inline constexpr const char* DRIVER_CHECK_SENTENCE = "The browser driver works.";

// Builds the main window hidden and requires its criteria and first report button.
// Needs the QApplication; shows nothing.
void check_window();

// Launches the "msedge" channel headless, reads the heading back and closes the browser.
// Returns the driver's version text with the browser's protocol and product versions.
std::string check_browser_driver();

// The report: "ok", "frozen", "version", "runtime_version", "driver_version",
// "manifest_files_verified", "state_folder", "tls", "gui", "browser_driver",
// "runtime_prefix", "runtime_paths", in this order.
Json self_test_report(std::size_t files_verified, const std::string& driver_version);

// Every check in turn; throws on the first that fails, so that no report is written. The
// report goes straight to output, two-space indented with \u escapes.
void self_test(const std::filesystem::path& output);

}  // namespace kestrabel
