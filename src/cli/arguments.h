#pragma once
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "common/json_io.h"

// What every subcommand does with its arguments: the same path rules as the window's fields,
// and JSON files that must hold one object.
namespace kestrabel::cli {

// A wrong or missing argument: the command prints its usage and ends with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Notes an option ("--name") among those given; UsageError "--name was given twice; give it
// once." when it was given before, where the last would otherwise win unseen.
void note_option(std::set<std::string>& given, const std::string& option);

// A path typed by the user: a leading tilde expanded, then made absolute and resolved.
std::filesystem::path user_path(const std::string& text);

// The JSON object a file holds; ValidationError ("The {what} must hold a JSON object.") for
// anything else.
Json read_json_object(const std::string& file, const std::string& what);

}  // namespace kestrabel::cli
