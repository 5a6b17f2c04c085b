#include "cli/console.h"

#include <cctype>

#include "common/clock.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kestrabel::cli {
namespace {

const char* const FAILED_PREFIXES[] = {"FAILED — logged and moving on: ",
                                       "FOLDER FAILED — logged and moving on: "};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// "Phase 1 of 2" of "Phase 1 of 2 — downloading regular Creative Cloud files."
std::optional<std::string> phase_of(const std::string& line) {
    if (!starts_with(line, "Phase ")) return std::nullopt;
    const auto dash = line.find(" — ");
    if (dash == std::string::npos) return std::nullopt;
    return line.substr(0, dash);
}

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!std::isdigit(c)) return false;
    }
    return true;
}

}  // namespace

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

std::optional<std::string> progress_of(const std::string& phase, const std::string& line) {
    if (phase.empty() || !starts_with(line, "[")) return std::nullopt;
    const auto slash = line.find('/');
    const auto close = line.find("] ");
    if (slash == std::string::npos || close == std::string::npos || slash > close) {
        return std::nullopt;
    }
    const std::string done = line.substr(1, slash - 1);
    const std::string total = line.substr(slash + 1, close - slash - 1);
    if (!all_digits(done) || !all_digits(total)) return std::nullopt;
    return phase + ": " + done + " / " + total + " — " + line.substr(close + 2);
}

Console::Console(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

void Console::erase_progress() {
    if (terminal_ && !progress_.empty()) std::fputs("\r\033[K", out_);
}

void Console::keep_log(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    try {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        log_ = open_for_writing(file, WriteFrom::End, 0600);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
}

void Console::write_log(const std::string& text) {
    if (!log_.get()) return;
    const std::string stamped = local_time_text() + "  " + text + "\n";
    std::fwrite(stamped.data(), 1, stamped.size(), log_.get());
    std::fflush(log_.get());
}

void Console::note(const std::string& text) {
    std::lock_guard lock(mutex_);
    write_log(text);
}

void Console::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    write_log(text);
    erase_progress();
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    if (auto phase = phase_of(text)) {
        phase_ = *phase;
        progress_.clear();
    }
    if (auto progress = progress_of(phase_, text)) progress_ = *progress;
    for (const char* prefix : FAILED_PREFIXES) {
        if (starts_with(text, prefix)) failures_.push_back(text.substr(std::string(prefix).size()));
    }
    if (terminal_ && !progress_.empty()) std::fputs(progress_.c_str(), out_);
    std::fflush(out_);
}

void Console::finish() {
    std::lock_guard lock(mutex_);
    erase_progress();
    progress_.clear();
    std::fflush(out_);
}

std::vector<std::string> Console::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

}  // namespace kestrabel::cli
