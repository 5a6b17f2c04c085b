#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrabel {

using Json = nlohmann::ordered_json;

// State documents: two-space indentation, characters outside ASCII as they are.
std::string dump_state(const Json& value);

// Settings files and reports meant for other programs: two-space indentation,
// everything outside ASCII as lowercase \u escapes.
std::string dump_settings(const Json& value);

// One line: ", " between items, ": " after keys, \u escapes (the phase marker).
std::string dump_line(const Json& value);

// The canonical text behind identities: keys sorted by code point at every depth,
// ", " and ": ", lowercase \u escapes with surrogate pairs.
std::string dump_canonical(const Json& value);

// A JSON string's text; empty for any other value.
std::string string_or_empty(const Json& value);

// Parses UTF-8 JSON text; throws std::runtime_error with the parser's reason.
Json parse_json(std::string_view text);

// Reads and parses a JSON file; throws FileSystemError when it cannot be read.
Json read_json_file(const std::filesystem::path& path);

}  // namespace kestrabel
