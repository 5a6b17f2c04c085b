/*
 * Turns a saved inventory into a stored list of Express projects, decides which formats to export
 * and checks the exported files. make_queue derives a file name from the source path and returns
 * that file's list if it exists; otherwise it builds the list from the source's unsupported
 * entries and writes it into the state folder. planned_formats matches what is offered against
 * what is requested. validate_export sends a plain file straight to validate_header and an archive
 * through validate_archive, which applies the same header rule to each matching member. The kind
 * names ("psd", "png" and so on) are the keys that tie tables, plans and checks together.
 */
#include "automation/express_queue.h"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

#include "automation/inventory.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/inventory_item.h"
#include "common/paths.h"
#include "common/pattern.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "store/storage.h"

namespace kestrabel {
namespace fs = std::filesystem;

// The suffixes stay in lower case with their dot, because validate_export and validate_archive
// compare them with a lower-cased suffix.
const std::map<std::string, std::string, std::less<>> EXTENSIONS = {
    {"psd", ".psd"}, {"png", ".png"}, {"pdf", ".pdf"}, {"mp4", ".mp4"}, {"pptx", ".pptx"}};

const std::map<std::string, std::string, std::less<>> NAMES = {{"psd", "editable.psd"},
                                                               {"png", "preview.png"},
                                                               {"pdf", "document.pdf"},
                                                               {"mp4", "video.mp4"},
                                                               {"pptx", "presentation.pptx"}};

// Each pattern is anchored at the start and closed by a word boundary, so "PNG image" is the png
// entry while "PNGs" or "Save as PNG" is not. The pdf pattern also needs the word "Standard", so a
// label such as "PDF Print" does not match.
const std::map<std::string, std::string, std::less<>> FORMAT_PATTERNS = {
    {"psd", R"(^PSD\b)"},
    {"png", R"(^PNG\b)"},
    {"pdf", R"(^PDF Standard\b)"},
    {"mp4", R"(^MP4\b)"},
    {"pptx", R"(^(?:PPTX|PowerPoint|Microsoft PowerPoint)\b)"},
};

namespace {

// Must stay at 12 or more, since the mp4 rule in validate_header rejects a shorter head.
constexpr size_t HEADER_BYTES = 32;
constexpr size_t QUEUE_HASH_DIGITS = 16;
constexpr size_t FOLDER_NAME_CHARACTERS = 85;
constexpr size_t ID_TAIL_CHARACTERS = 8;

// Cuts the identifier at the first colon after the prefix: letters before it, exactly 36
// characters after it. An empty region is refused by the colon == 0 test, and a further colon
// fails because it is neither a hex digit nor a hyphen.
bool is_project_id(std::string_view asset) {
    constexpr std::string_view prefix = "urn:aaid:sc:";
    if (!asset.starts_with(prefix)) return false;
    std::string_view rest = asset.substr(prefix.size());
    size_t colon = rest.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto is_hex_or_hyphen = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == '-';
    };
    std::string_view region = rest.substr(0, colon);
    std::string_view tail = rest.substr(colon + 1);
    return std::all_of(region.begin(), region.end(), is_letter) && tail.size() == 36 &&
           std::all_of(tail.begin(), tail.end(), is_hex_or_hyphen);
}

// Strips mixed runs as well: "Plan. ." becomes "Plan". Text made only of dots and spaces comes
// back empty.
std::string trimmed_end(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The presence test comes before the lookup because indexing a const object does not insert a
// missing key. The result refers into the object, so the document has to outlive it. The source
// path serves only the error message.
const Json& required(const Json& object, const char* key, const fs::path& source) {
    if (!object.is_object() || !object.contains(key)) {
        throw std::runtime_error("The document " + path_text(source) + " has no \"" + key +
                                 "\" entry.");
    }
    return object[key];
}

std::string required_text(const Json& object, const char* key, const fs::path& source) {
    const Json& value = required(object, key, source);
    if (!value.is_string()) {
        throw std::runtime_error("The document " + path_text(source) + " has a \"" + key +
                                 "\" entry that is not text.");
    }
    return value.get<std::string>();
}

// Works purely in memory and throws on the first bad entry, so make_queue has nothing to write
// when a document is faulty. An entry without a type fails the whole document, while one of
// another type is skipped before its id and name are looked at.
Json build_queue(const Json& document, const fs::path& source) {
    const Json& unsupported = required(document, "unsupported", source);
    if (!unsupported.is_array()) {
        throw std::runtime_error("The document " + path_text(source) +
                                 " has an \"unsupported\" entry that is not a list.");
    }
    Json projects = Json::array();
    std::set<std::string> taken;
    for (const Json& entry : unsupported) {
        if (required_text(entry, item_key::TYPE, source) != EXPRESS_CATEGORY) continue;
        const std::string id = required_text(entry, item_key::ID, source);
        const std::string name = required_text(entry, item_key::NAME, source);
        // With a repeated id the first entry wins, so a project is queued once even if a later
        // entry carries another name.
        if (!taken.insert(id).second) continue;
        Json project = Json::object();
        project["id"] = id;
        project["name"] = name;
        project["url"] = project_url(id);
        project["folder"] = project_folder(entry);
        // Absent folders, or folders that are not a list, become an empty list, so this member of
        // a built queue is always an array.
        const auto folders = entry.find(item_key::FOLDERS);
        project["original_folders"] =
            folders != entry.end() && folders->is_array() ? *folders : Json::array();
        projects.push_back(std::move(project));
    }
    Json queue = Json::object();
    make_room(queue, 5);
    queue["version"] = 1;
    queue["snapshot"] = "express-" + required_text(document, "snapshot", source);
    queue["source"] = path_text(source);
    queue["projects"] = std::move(projects);
    // A source without this member yields null, which planned_formats reads as a request for its
    // default set.
    queue["express_formats"] = document.value("express_formats", Json(nullptr));
    return queue;
}

// A stored queue may have been edited by hand: the phase reads these members unchecked.
void check_stored_queue(const Json& queue, const fs::path& file, const fs::path& source) {
    try {
        required_text(queue, "snapshot", file);
        if (!required(queue, "projects", file).is_array()) {
            throw std::runtime_error("The document " + path_text(file) +
                                     " has a \"projects\" entry that is not a list.");
        }
        for (const Json& project : queue["projects"]) {
            for (const char* key : {"id", "name", "url", "folder"})
                required_text(project, key, file);
        }
    } catch (const std::runtime_error& error) {
        // The error is thrown again with the way out added: moving the file away makes the exists
        // test in make_queue fail, and the list is then rebuilt from the source.
        throw std::runtime_error(std::string(error.what()) +
                                 " Move it away, and the queue is made again from " +
                                 path_text(source) + "; exports already saved are kept.");
    }
}

// Takes both shapes in which offered kinds arrive: keys of an object, or elements of an array. Any
// other value, null included, offers nothing.
bool is_offered(const Json& available, std::string_view kind) {
    if (available.is_object()) return available.contains(std::string(kind));
    if (available.is_array()) {
        return std::find(available.begin(), available.end(), Json(kind)) != available.end();
    }
    return false;
}

// ---- ZIP archives --------------------------------------------------------------------

struct ArchiveCloser {
    // zip_discard closes the archive without writing changes, which suits a handle opened only for
    // reading.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// zip_open reports failure through a null handle and an error code, not an exception. The message
// is copied into a string before zip_error_fini releases the memory behind it.
Archive open_archive(const fs::path& path) {
    int code = 0;
    Archive archive(zip_open(path_text(path).c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(text);
    }
    return archive;
}

// Returns up to HEADER_BYTES from the start of a member, fewer if the member is shorter.
std::string member_head(zip_t* archive, zip_uint64_t index) {
    zip_file_t* member = zip_fopen_index(archive, index, 0);
    if (member == nullptr) throw std::runtime_error(zip_strerror(archive));
    std::string head(HEADER_BYTES, '\0');
    size_t filled = 0;
    // zip_fread may deliver less than asked for, so reading goes on until the buffer is full or it
    // returns 0 at the end of the member.
    while (filled < HEADER_BYTES) {
        zip_int64_t n = zip_fread(member, head.data() + filled, HEADER_BYTES - filled);
        if (n < 0) {
            // The text belongs to the open member, so it is copied before zip_fclose.
            std::string text = zip_file_strerror(member);
            zip_fclose(member);
            throw std::runtime_error(text);
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    zip_fclose(member);
    head.resize(filled);
    return head;
}

// Splits at either kind of slash, so both "pages/1.png" and "pages\1.png" give "1.png".
std::string own_name(std::string_view member) {
    size_t slash = member.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? member : member.substr(slash + 1));
}

// Members with another suffix are ignored, but one matching member with a wrong header fails the
// whole archive. An archive holding 1.png, 2.png and notes.txt, checked as png, has two heads
// examined.
void validate_archive(const fs::path& path, std::string_view kind, const std::string& extension) {
    Archive archive = open_archive(path);
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<zip_uint64_t> expected;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr) throw std::runtime_error(zip_strerror(archive.get()));
        std::string_view member = name;
        if (member.ends_with('/')) continue;  // a directory
        if (ascii_lower(name_suffix(own_name(member))) == extension) {
            expected.push_back(static_cast<zip_uint64_t>(i));
        }
    }
    // Without this test an archive lacking the wanted pages would pass, because the loop below
    // would have nothing to reject.
    if (expected.empty()) {
        throw ValidationError("Export archive contains no " + extension + " pages.");
    }
    for (zip_uint64_t index : expected)
        validate_header(member_head(archive.get(), index), kind);
}

// A file shorter than the buffer sets the stream's fail bit but not its bad bit, so it is no read
// error here; gcount gives the true length. An empty file yields an empty head, which
// validate_header refuses for any kind.
std::string file_head(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileSystemError("Could not read " + path_text(path) + ".");
    std::string head(HEADER_BYTES, '\0');
    in.read(head.data(), static_cast<std::streamsize>(HEADER_BYTES));
    if (in.bad()) throw FileSystemError("Could not read " + path_text(path) + ".");
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

}  // namespace

bool format_matches(std::string_view kind, std::string_view label) {
    // Invalid UTF-8 in a label is simply no match.
    static const std::map<std::string, Pattern, std::less<>> compiled = [] {
        std::map<std::string, Pattern, std::less<>> out;
        for (const auto& [key, pattern] : FORMAT_PATTERNS) {
            // Patterns are compiled on the first call only and reused afterwards.
            out.try_emplace(key, pattern, Pattern::Case::ignored);
        }
        return out;
    }();
    auto found = compiled.find(kind);
    // A kind that is not in the table matches no label and raises no error.
    return found != compiled.end() && found->second.search(label);
}

// The identifier is checked before it enters the address, so only letters, digits, colons and
// hyphens are appended and no escaping is needed.
std::string project_url(std::string_view asset) {
    if (!is_project_id(asset)) throw ValidationError("Invalid Adobe project ID.");
    return EXPRESS_HOME + "id/" + std::string(asset);
}

std::string project_folder(const Json& item) {
    // Trimming follows the cut because the cut itself can leave a space or dot at the end of the
    // name.
    const std::string name = trimmed_end(
        utf8_prefix(safe_name(item.at(item_key::NAME).get<std::string>()), FOLDER_NAME_CHARACTERS));
    const std::u32string id = utf8_decode(item.at(item_key::ID).get<std::string>());
    // The tail is counted in decoded characters, not bytes, and an id shorter than eight is used
    // whole. The name "Poster" with an id ending in "89abcdef" gives "Poster__89abcdef".
    const size_t tail = std::min(id.size(), ID_TAIL_CHARACTERS);
    return name + "__" + utf8_encode(std::u32string_view(id).substr(id.size() - tail));
}

fs::path express_queue_path(const fs::path& source, const fs::path& destination) {
    // The hash covers the path's text, not the document's content, so editing the source keeps the
    // same queue file. Callers pass resolved paths, since two spellings of one path would hash to
    // different names.
    const std::string hash = sha256_hex(path_text(source)).substr(0, QUEUE_HASH_DIGITS);
    return destination / path_from_text(STATE_FOLDER) /
           path_from_text("express-queue-" + hash + ".json");
}

Json make_queue(const fs::path& source, const fs::path& destination) {
    const fs::path resolved_source = resolve_path(source);
    const fs::path resolved_destination = resolve_path(destination);
    const fs::path queue_file = express_queue_path(resolved_source, resolved_destination);
    // A stored queue is checked for shape and returned before the source's JSON is read.
    if (fs::exists(queue_file)) {
        Json stored = read_json_file(queue_file);
        check_stored_queue(stored, queue_file, resolved_source);
        return stored;
    }

    // Building comes before the state folder is opened, so a source that fails leaves the
    // destination as it was.
    Json queue = build_queue(read_json_file(resolved_source), resolved_source);
    open_state_folder(resolved_destination);
    atomic_replace(queue_file, dump_state(queue));  // via "express-queue-{hash}.json.tmp"
    return queue;
}

std::vector<std::string> planned_formats(const Json& available, const Json& requested) {
    std::vector<std::string> planned;
    if (requested.is_array()) {
        // Walking EXPORT_ORDER instead of the request fixes the order and drops duplicates and
        // unknown kinds: a request for png, psd, png with both offered plans psd, then png. An
        // empty request plans nothing; it does not fall back to the default.
        for (std::string_view kind : EXPORT_ORDER) {
            bool wanted =
                std::find(requested.begin(), requested.end(), Json(kind)) != requested.end();
            if (wanted && is_offered(available, kind)) planned.emplace_back(kind);
        }
        return planned;
    }
    if (!requested.is_null()) throw ValidationError("Export formats must be a list.");
    for (std::string_view kind : {"psd", "png", "mp4", "pptx"}) {
        if (is_offered(available, kind)) planned.emplace_back(kind);
    }
    // A PDF only stands in for a missing PNG unless the user asks for it.
    if (!is_offered(available, "png") && is_offered(available, "pdf")) planned.emplace_back("pdf");
    return planned;
}

// The suffix is compared without regard to case and settles the path: ".zip" is examined member by
// member, and any other suffix must equal the kind's own before the file is opened. A downloaded
// "Card.PNG" therefore passes the suffix test for png.
void validate_export(const fs::path& path, std::string_view kind) {
    auto found = EXTENSIONS.find(kind);
    if (found == EXTENSIONS.end()) {
        throw ValidationError("There is no export kind named " + std::string(kind) + ".");
    }
    const std::string& extension = found->second;
    const std::string suffix = name_suffix(path_text(path.filename()));
    if (ascii_lower(suffix) == ".zip") return validate_archive(path, kind, extension);
    if (ascii_lower(suffix) != extension) {
        throw ValidationError("Adobe returned " + (suffix.empty() ? "no extension" : suffix) +
                              " for the requested " + ascii_upper(kind) + " export.");
    }
    validate_header(file_head(path), kind);
}

void validate_header(std::string_view head, std::string_view kind) {
    using namespace std::string_view_literals;
    bool valid = false;
    if (kind == "psd") {
        // The sv suffix keeps the zero byte inside the literal. Built from a plain C string, the
        // view would end after "8BPS" and the two version bytes would go uncompared.
        valid = head.starts_with("8BPS\x00\x01"sv);
    } else if (kind == "png") {
        valid = head.starts_with("\x89PNG\r\n\x1a\n"sv);
    } else if (kind == "pdf") {
        valid = head.starts_with("%PDF-"sv);
    } else if (kind == "mp4") {
        // The first four bytes hold a box length that varies, so the marker is sought at offset 4.
        // The size test comes first because substr throws when the head is shorter than the
        // offset.
        valid = head.size() >= 12 && head.substr(4, 4) == "ftyp";
    } else if (kind == "pptx") {
        // A PowerPoint file is itself a ZIP container, so its header is that of a ZIP entry.
        valid = head.starts_with("PK\x03\x04"sv);
    }
    // An unknown kind matches no branch, leaves valid false and is refused here too.
    if (!valid) {
        throw ValidationError("The downloaded bytes are not a valid " + ascii_upper(kind) +
                              " file header.");
    }
}

}  // namespace kestrabel
