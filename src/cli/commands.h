#pragma once
#include <string>
#include <vector>

// Each subcommand returns the process exit code; its arguments exclude the command name.
namespace kestrabel::cli {
int run_verify(const std::vector<std::string>& args);
int run_plan(const std::vector<std::string>& args);
int run_report(const std::vector<std::string>& args);
int run_scan(const std::vector<std::string>& args);
int run_backup_command(const std::vector<std::string>& args);

}  // namespace kestrabel::cli
