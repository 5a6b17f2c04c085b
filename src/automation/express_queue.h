#pragma once
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "automation/hosts.h"
#include "common/json_io.h"

// Adobe Express projects: the work list derived from a saved inventory or selection, each
// project's editor address and local folder, which formats to export, and the checks every
// exported file passes before it is installed.
namespace kestrabel {

inline const std::string EXPRESS_HOME = "https://" + std::string(EXPRESS_HOST) + "/";

// Export kinds in the one order in which they are always listed and exported.
inline constexpr std::array<std::string_view, 5> EXPORT_ORDER = {"psd", "png", "pdf", "mp4",
                                                                 "pptx"};

// Kind → suffix of the exported file, installed file name, and the pattern that finds the
// kind's entry among the editor's "File format" options (searched in the option's label
// without regard to case, Unicode word boundaries).
extern const std::map<std::string, std::string, std::less<>> EXTENSIONS;
extern const std::map<std::string, std::string, std::less<>> NAMES;
extern const std::map<std::string, std::string, std::less<>> FORMAT_PATTERNS;

// Whether an option label of the editor is the entry for this kind.
bool format_matches(std::string_view kind, std::string_view label);

// Editor address of a project; throws ValidationError "Invalid Adobe project ID." unless
// the identifier is "urn:aaid:sc:", letters, ":" and 36 hexadecimal digits or hyphens.
std::string project_url(std::string_view asset);

// Local folder name of a project item: its safe name cut to 85 characters, trailing dots
// and spaces removed, "__" and the last 8 characters of its id.
std::string project_folder(const Json& item);

// Where make_queue keeps the queue of a source document (both paths resolved):
// "{destination}/.adobe-backup/express-queue-{first 16 hex digits of SHA-256 of source}.json".
std::filesystem::path express_queue_path(const std::filesystem::path& source,
                                         const std::filesystem::path& destination);

// The Express work list of a source document (an inventory or a saved selection queue).
// Once written it is returned unchanged on every later call, whatever the source now says.
// A bad project identifier or a missing key fails before anything is written.
Json make_queue(const std::filesystem::path& source, const std::filesystem::path& destination);

// Kinds to export, in export order. `available`: the offered kinds as the keys of an object
// (kind → option label) or as an array. `requested`: an array of kinds, or null for the
// default (psd, png, mp4, pptx when offered; pdf only when png is not offered).
std::vector<std::string> planned_formats(const Json& available, const Json& requested = nullptr);

// Checks an exported file against the requested kind; a ".zip" is a set of pages whose
// expected members are each checked. Throws ValidationError, or the archive reader's error
// as std::runtime_error for an archive that cannot be read.
void validate_export(const std::filesystem::path& path, std::string_view kind);

// Checks the first 32 bytes (fewer for a shorter file) against the kind's header rule.
void validate_header(std::string_view head, std::string_view kind);

}  // namespace kestrabel
