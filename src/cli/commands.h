#pragma once
#include <string>
#include <vector>

// Each subcommand returns the process exit code; its arguments exclude the command name.
namespace kestrabel::cli {


}  // namespace kestrabel::cli
