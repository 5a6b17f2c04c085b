#pragma once

#include <atomic>
#include <cstdio>

// What the command line needs of the system's console. Each platform has a file of its own
// (terminal_posix.cpp, terminal_windows.cpp) and the build picks one.
namespace kestrabel::cli {

bool is_terminal(std::FILE* stream);
// The width of the terminal the stream writes to; 0 when it cannot be told.
int terminal_columns(std::FILE* stream);

// Counts every Ctrl-C (and on Windows Ctrl-Break) in count, instead of ending the program,
// until unwatch_interrupts; the program's reads and waits go on undisturbed. One count at a time.
void watch_interrupts(std::atomic<int>& count);
void unwatch_interrupts();

}  // namespace kestrabel::cli
