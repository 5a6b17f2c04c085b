#pragma once
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/progress.h"

// The log of a long command on standard output: every line as it comes, and on a terminal
// the status line of the step in progress below it, redrawn in place. It also keeps the items
// this run logged as failed, for the closing list.
namespace kestrabel::cli {

class Console {
public:
    // A status line wider than columns (when not 0; the terminal's width at each redraw when
    // ASK_TERMINAL) is cut, so that it never wraps onto a row that the redraw would not erase.
    static constexpr int ASK_TERMINAL = -1;
    Console(std::FILE* out, bool terminal, int columns = 0);

    // From now on every line goes, with the local time, to the end of this file too: a
    // scheduled run's words stay where a person can find them. A file that cannot be opened
    // is said on stderr and the run goes on without it.
    void keep_log(const std::filesystem::path& file);
    // A line for the kept log alone.
    void note(const std::string& text);

    // Safe from any thread. What a line cannot hold safely (control characters of a cloud
    // name, invalid UTF-8) is shown as U+FFFD, on the terminal and in the kept log alike; a
    // line feed starts an indented row.
    void line(const std::string& text);
    // Redraws the status line on a terminal; nothing elsewhere, where it would only repeat.
    void progress(const Progress& progress);
    // Removes the progress line before the closing words.
    void finish();

    // What followed "FAILED — logged and moving on: " (a file or an export) or "FOLDER
    // FAILED — logged and moving on: " (a folder of a scan) in this run, in order.
    std::vector<std::string> failures() const;

private:
    void erase_progress();
    void write_log(const std::vector<std::string>& rows);

    std::FILE* out_;
    WrittenFile log_;
    bool terminal_;
    int columns_;
    mutable std::mutex mutex_;
    std::string progress_;
    std::vector<std::string> failures_;
};

}  // namespace kestrabel::cli
