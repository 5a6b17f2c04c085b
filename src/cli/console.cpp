#include "cli/console.h"

#include "cli/terminal.h"

#include "common/clock.h"
#include "common/utf8.h"
#include "workflow/progress_text.h"

namespace kestrabel::cli {
namespace {

const char* const FAILED_PREFIXES[] = {"FAILED — logged and moving on: ",
                                       "FOLDER FAILED — logged and moving on: "};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// What a terminal can redraw in place within `columns`: text made printable, a line feed
// from a cloud name shown as U+FFFD too, and every character from U+1100 on counted as two
// columns, as East Asian characters and emoji take; the last column stays free.
std::string fit_to_columns(const std::string& text, int columns) {
    const std::string printable = printable_text(text);
    std::string out;
    int used = 0;
    for (size_t pos = 0; pos < printable.size();) {
        size_t length = 0;
        const char32_t c = code_point_at(printable, pos, length);
        const int width = c >= 0x1100 ? 2 : 1;
        if (columns > 0 && used + width > columns - 1) break;
        if (c == '\n')
            out += "\uFFFD";
        else
            out.append(printable, pos, length);
        used += width;
        pos += length;
    }
    return out;
}

// The rows a line is printed and logged as: printable, and broken at its line feeds with
// every row after the first indented, so that nothing inside a line can pass for a line of
// its own.
std::vector<std::string> rows_of(const std::string& text) {
    std::vector<std::string> rows;
    const std::string printable = printable_text(text);
    for (size_t start = 0;;) {
        const size_t end = printable.find('\n', start);
        rows.push_back((rows.empty() ? "" : "  ") + printable.substr(start, end - start));
        if (end == std::string::npos) return rows;
        start = end + 1;
    }
}

}  // namespace

Console::Console(std::FILE* out, bool terminal, int columns)
    : out_(out), terminal_(terminal), columns_(columns) {}

void Console::erase_progress() {
    if (terminal_ && !progress_.empty()) std::fputs("\r\033[K", out_);
}

void Console::keep_log(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    try {
        try {
            create_private_folders(file.parent_path());
        } catch (const std::filesystem::filesystem_error&) {
            // Opening the log says what is wrong.
        }
        log_ = open_for_writing(file, WriteFrom::End, 0600);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
}

void Console::write_log(const std::vector<std::string>& rows) {
    if (!log_.get()) return;
    std::string stamped = local_time_text() + "  " + rows.front() + "\n";
    for (size_t i = 1; i < rows.size(); ++i)
        stamped += rows[i] + "\n";
    std::fwrite(stamped.data(), 1, stamped.size(), log_.get());
    std::fflush(log_.get());
}

void Console::note(const std::string& text) {
    std::lock_guard lock(mutex_);
    write_log(rows_of(text));
}

void Console::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    const std::vector<std::string> rows = rows_of(text);
    write_log(rows);
    erase_progress();
    for (const auto& row : rows) {
        std::fwrite(row.data(), 1, row.size(), out_);
        std::fputc('\n', out_);
    }
    for (const char* prefix : FAILED_PREFIXES) {
        if (starts_with(rows.front(), prefix))
            failures_.push_back(rows.front().substr(std::string(prefix).size()));
    }
    if (terminal_ && !progress_.empty()) std::fputs(progress_.c_str(), out_);
    std::fflush(out_);
}

void Console::progress(const Progress& progress) {
    if (!terminal_) return;
    std::lock_guard lock(mutex_);
    erase_progress();
    const int columns = columns_ == ASK_TERMINAL ? terminal_columns(out_) : columns_;
    progress_ = fit_to_columns(status_line(progress), columns);
    std::fputs(progress_.c_str(), out_);
    std::fflush(out_);
}

void Console::finish() {
    std::lock_guard lock(mutex_);
    erase_progress();
    // Without this, a later line() would draw the finished status again.
    progress_.clear();
    std::fflush(out_);
}

std::vector<std::string> Console::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

}  // namespace kestrabel::cli
