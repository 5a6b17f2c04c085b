#pragma once
// Finding processes by their command line, for tests that must know whether a browser is gone.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace kestrabel::testing {

// A process may end between listing /proc and reading its command line; reading then fails
// with ESRCH, which only means it is gone.
inline std::string command_line_of(const std::filesystem::path& process_folder) {
    std::string words;
    const int fd = ::open((process_folder / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return words;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        words.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return words;
}

// Process ids whose command line mentions text (a browser and its helpers all carry the
// profile folder).
inline std::set<pid_t> processes_mentioning(const std::string& text) {
    std::set<pid_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (command_line_of(entry->path()).find(text) != std::string::npos)
            found.insert(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

}  // namespace kestrabel::testing
