#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrabel::cloudsim {

using Json = nlohmann::ordered_json;

// The simulator never links the program, so the host names are repeated here.
inline constexpr const char* FILES_HOST = "assets.adobe.com";
inline constexpr const char* EXPRESS_HOST = "new.express.adobe.com";
inline constexpr const char* SIGNIN_HOST = "auth.services.adobe.com";

// The listing of the top of "Your files" has no identifier of its own in addresses.
inline constexpr const char* ROOT_ID = "root";

enum class EntryKind { folder, file, project };

struct ExportFormat {
    std::string label;    // as the format list shows it
    std::string content;  // content kind of the bytes delivered
    bool disabled = false;
    std::string fault;  // "", "invalid", "html", "empty", "break_off", "wrong_extension"
};

struct Entry {
    EntryKind kind = EntryKind::file;
    std::string id;
    std::string name;
    std::string type;      // label of the type column
    std::string modified;  // display text of the modified column
    std::string datetime;  // machine date for a <time datetime>; empty when the page gives none
    std::string title;     // tooltip of the modified column when there is no datetime
    std::string content;   // content kind of a file
    std::uint64_t size = 0;
    bool downloadable = false;
    Json faults = Json::object();
    std::vector<std::string> children;  // folders: identifiers in list order
    std::vector<ExportFormat> formats;  // projects
    int pages = 1;
    bool zip_pages = false;  // raster exports of several pages arrive as one ZIP
};

struct Tree {
    Json session = Json::object();
    std::map<std::string, Entry> entries;       // by identifier, the root included
    std::map<std::string, std::string> parent;  // first parent of every entry
    std::vector<std::string> order;             // identifiers in document order

    const Entry* find(const std::string& id) const;
    // Folder names from the root down to the entry's folder, following first parents.
    std::vector<std::string> path_of(const std::string& id) const;
};

// Reads the tree document; throws std::runtime_error naming the faulty entry.
Tree load_tree(const Json& document);

struct GenerateOptions {
    bool files_only = false;      // no Express projects (otherwise every tenth item is one)
    std::uint64_t file_size = 0;  // bytes of every file; 0: from 2 KB to 32 KB
};

// A tree of `folders` folders with `items` files and projects each (benchmarks, load tests).
Json generate_tree(int folders, int items, const GenerateOptions& options = {});

// Identifier in Adobe's asset shape, derived from the text so that trees stay stable.
std::string stable_asset_id(const std::string& seed);

// Content kind implied by a file name's extension ("bin" when unknown).
std::string content_from_name(const std::string& name);

}  // namespace kestrabel::cloudsim
