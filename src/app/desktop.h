#pragma once

#include <QString>

#include <cstdio>
#include <filesystem>
#include <vector>

// What the window needs of the desktop and the system it runs on. Each platform has a file of
// its own (desktop_posix.cpp, desktop_windows.cpp) and the build picks one.
namespace kestrabel {

class BackupApp;

// "Windows desktop " or "Linux desktop ", as the window names itself before its version.
const char* desktop_name();

// Opens a file or address in the program the desktop chooses for it; false when none started.
bool open_with_desktop(const QString& target);

// Whether a CSV report is handed to the desktop by its path, so that the program registered
// for CSV files opens it (Windows), rather than as a file address.
bool desktop_opens_csv_by_path();

// Points the process's standard output and error at file; false when it could not.
bool redirect_output(std::FILE* file);

// On a fatal fault, the fault and the call stack of every thread of the process go to
// standard error, which is the start-up log by then.
void install_fault_dump();

// The desktop session's own request to end (SIGTERM and SIGINT here) closes the window as its
// close button does.
void route_terminate_to_close(BackupApp& app);

// The self-test may run where no display is: its hidden window is then drawn offscreen.
void use_offscreen_windows();

}  // namespace kestrabel
