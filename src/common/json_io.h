#pragma once
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrabel {

using Json = nlohmann::ordered_json;

// State documents: two-space indentation, characters outside ASCII as they are.
std::string dump_state(const Json& value);
// dump_state's text and a line break, written to file as it is made so that a large document
// is never held twice; throws FileSystemError when the file takes no more.
void write_state(std::FILE* file, const Json& value);

// A list that write_state writes in place of an empty list of the document (found by address),
// each value made by value(n, into) in one document only as it is written: a list too long to
// hold as a document.
struct SplicedList {
    const Json* placeholder;
    size_t count;
    std::function<void(size_t n, Json& into)> value;
};
void write_state(std::FILE* file, const Json& value, const std::vector<SplicedList>& spliced);

// Settings files and reports meant for other programs: two-space indentation,
// everything outside ASCII as lowercase \u escapes.
std::string dump_settings(const Json& value);

// One line: ", " between items, ": " after keys, \u escapes (the phase marker).
std::string dump_line(const Json& value);

// A string or another scalar as the writers above put it (non-ASCII as it is unless ascii;
// invalid UTF-8 replaced), for a writer that lays out objects in its own order.
void append_json_string(std::string& out, const std::string& text, bool ascii = false);
void append_json_scalar(std::string& out, const Json& value, bool ascii = false);

// The canonical text behind identities: keys sorted by code point at every depth,
// ", " and ": ", lowercase \u escapes with surrogate pairs.
std::string dump_canonical(const Json& value);

// Gives an object room for that many more members. The library's object copies all its
// members deeply whenever it grows, so a document holding a long list gets its room before
// members are added beside the list. Throws the library's error for a value that is no object.
void make_room(Json& object, size_t members);

// A JSON string's text; empty for any other value.
std::string string_or_empty(const Json& value);

// Members of documents that may hold anything (written by hand, by another version, or read
// from a page): the member, or null when the value is no object or has no such member.
const Json& member_or_null(const Json& object, const char* key);
// The member's text when it is a string, else empty.
std::string string_member(const Json& object, const char* key);
// The member when it is a list, else an empty list.
const Json& list_member(const Json& object, const char* key);

// Parses UTF-8 JSON text; throws std::runtime_error with the parser's reason.
Json parse_json(std::string_view text);

// Reads and parses a JSON file; throws FileSystemError when it cannot be read.
Json read_json_file(const std::filesystem::path& path);

// Where the values of a root object's long lists go as they are read, one at a time.
struct ListSink {
    std::vector<std::string> lists;  // the names of the root's members handed over
    // A list of that name begins. The library keeps a repeated member's last value, so a list
    // that begins again replaces the values given before.
    std::function<void(size_t list)> begin;
    std::function<void(size_t list, Json&& value)> value;
};
// The same, but the values of the root's lists that the sink names go to it as they are read,
// and the document holds those lists empty: a large inventory's items are never one document.
Json read_json_file(const std::filesystem::path& path, const ListSink& sink);

}  // namespace kestrabel
