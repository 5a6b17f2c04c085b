#pragma once
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"

// The log of a long command on standard output: every line as it comes, and on a terminal
// one progress line per phase below it (done / total and the current item), redrawn in
// place. It also keeps the items this run logged as failed, for the closing list.
namespace kestrabel::cli {

bool is_terminal(std::FILE* stream);

// The progress a log line announces, given the phase in progress: "Phase 1 of 2: 3 / 10 —
// Downloading a.png" for "[3/10] Downloading a.png". Nothing for any other line.
std::optional<std::string> progress_of(const std::string& phase, const std::string& line);

class Console {
public:
    Console(std::FILE* out, bool terminal);

    // From now on every line goes, with the local time, to the end of this file too: a
    // scheduled run's words stay where a person can find them. A file that cannot be opened
    // is said on stderr and the run goes on without it.
    void keep_log(const std::filesystem::path& file);
    // A line for the kept log alone.
    void note(const std::string& text);

    // Safe from any thread.
    void line(const std::string& text);
    // Removes the progress line before the closing words.
    void finish();

    // What followed "FAILED — logged and moving on: " (a file or an export) or "FOLDER
    // FAILED — logged and moving on: " (a folder of a scan) in this run, in order.
    std::vector<std::string> failures() const;

private:
    void erase_progress();
    void write_log(const std::string& text);

    std::FILE* out_;
    WrittenFile log_;
    bool terminal_;
    mutable std::mutex mutex_;
    std::string phase_;
    std::string progress_;
    std::vector<std::string> failures_;
};

}  // namespace kestrabel::cli
