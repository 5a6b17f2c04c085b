// kestrabel-cli: the same core as the desktop program, without any window.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace {

// The table of these drives both the dispatch and the usage text, so a new subcommand needs just
// one more entry.
struct Command {
    std::string_view name;
    std::string_view usage;
    int (*run)(const std::vector<std::string>& args);
};

// One entry per subcommand; each lives in its own file of this folder.
const Command COMMANDS[] = {
    {"verify", "verify DESTINATION", kestrabel::cli::run_verify},
    {"plan", "plan INVENTORY [--options FILE] [--now YYYY-MM-DDTHH:MM:SS]",
     kestrabel::cli::run_plan},
    {"report", "report DESTINATION INVENTORY [--options FILE] [--reviewed]",
     kestrabel::cli::run_report},
    {"scan",
     "scan --regular DIR [--refresh] [--criteria FILE] [--headless] [--sign-in-timeout "
     "SECONDS] [--profile DIR]",
     kestrabel::cli::run_scan},
    {"backup",
     "backup --regular DIR --express DIR [--options FILE | --plan FILE] [--test] [--retry] "
     "[--headless] [--sign-in-timeout SECONDS] [--profile DIR]",
     kestrabel::cli::run_backup_command},
};

void print_usage(std::FILE* out) {
    std::fputs("Usage:\n", out);
    for (const auto& command : COMMANDS) {
        // A string_view carries its own length and promises no terminating zero, hence the
        // explicit precision, which printf requires as an int.
        std::fprintf(out, "  kestrabel-cli %.*s\n", static_cast<int>(command.usage.size()),
                     command.usage.data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Without a command the name is empty, matches no entry and ends in the usage on stderr with
    // code 2.
    const std::string_view name = argc >= 2 ? argv[1] : "";
    if (name == "help" || name == "--help") {
        print_usage(stdout);
        return 0;
    }
    // Skips the program and command names: with argc 4 the vector holds argv[2] and argv[3]. The
    // min keeps the range empty, not reversed, when argc is 1.
    const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    for (const auto& command : COMMANDS) {
        if (command.name == name) return command.run(args);
    }
    print_usage(stderr);
    return 2;
}
