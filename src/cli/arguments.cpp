/*
 * Turns raw argument text into checked values, reporting bad input by exception so the calling
 * command picks the message and exit code.
 */
#include "cli/arguments.h"

#include "common/errors.h"
#include "common/paths.h"

namespace kestrabel::cli {

void note_option(std::set<std::string>& given, const std::string& option) {
    if (!given.insert(option).second) throw UsageError(option + " was given twice; give it once.");
}

std::filesystem::path user_path(const std::string& text) {
    // The tilde must go first: made absolute unexpanded, "~/a" would name a folder "~" under the
    // current one.
    return resolve_path(expand_user(text));
}

Json read_json_object(const std::string& file, const std::string& what) {
    Json value = read_json_file(user_path(file));
    if (!value.is_object()) throw ValidationError("The " + what + " must hold a JSON object.");
    return value;
}

}  // namespace kestrabel::cli
