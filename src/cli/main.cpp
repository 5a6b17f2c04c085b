// kestrabel-cli: the same core as the desktop program, without any window.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace {

struct Command {
    std::string_view name;
    std::string_view usage;
    int (*run)(const std::vector<std::string>& args);
};

// One entry per subcommand; each lives in its own file of this folder.
const Command COMMANDS[] = {
    {"help", "help", [](const std::vector<std::string>&) { return 0; }},
    {"verify", "verify DESTINATION", kestrabel::cli::run_verify},
    {"plan", "plan INVENTORY [--options FILE] [--now YYYY-MM-DDTHH:MM:SS]",
     kestrabel::cli::run_plan},
    {"report", "report DESTINATION INVENTORY [--options FILE] [--reviewed]",
     kestrabel::cli::run_report},
};

int usage() {
    std::fputs("Usage:\n", stderr);
    for (const auto& command : COMMANDS) {
        std::fprintf(stderr, "  kestrabel-cli %.*s\n", static_cast<int>(command.usage.size()),
                     command.usage.data());
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view name = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& command : COMMANDS) {
        if (command.name == name) return command.name == "help" ? (usage(), 0) : command.run(args);
    }
    return usage();
}
