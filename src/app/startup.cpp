/*
 * Prepares the process to run: it checks installed files against a list of digests, creates the
 * settings and temporary folders, and sends standard output and error to a startup log. One
 * question, whether a marker file lies beside the program, decides both whether the files are
 * checked and where the settings live. A damaged installation or an unusable settings folder is
 * reported by exception, while a log that cannot be opened is reported by the return value.
 */
#include "app/startup.h"

#include "app/desktop.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "automation/browser_runtime.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/system_files.h"
#include "store/storage.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

// Private when made here: the settings and temporary files name the person's cloud files.
fs::path create_folder(const fs::path& folder) {
    std::error_code error;
    try {
        create_private_folders(folder);
    } catch (const fs::filesystem_error& failed) {
        // Kept rather than rethrown, so that a failed creation and a path that is no folder end in
        // the same message below.
        error = failed.code();
    }
    if (error || !fs::is_directory(folder)) {
        throw FileSystemError("Could not create the folder " + path_text(folder) + ": " +
                              (error && error != std::errc::file_exists
                                   ? error.message()
                                   : "a file stands in its place") +
                              ".");
    }
    return folder;
}

constexpr const char* REINSTALL = " Install Kestrabel again.";

// Takes a clause without a full stop: "x is missing" becomes "The installation is damaged: x is
// missing. Install Kestrabel again."
[[noreturn]] void damaged(const std::string& what) {
    throw std::runtime_error("The installation is damaged: " + what + "." + REINSTALL);
}

// Capital hex digits are refused. The cast is needed because isdigit is undefined for negative
// char values.
bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

// Only names below the installation folder: a listed path never leads outside it.
bool is_installed_path(const fs::path& relative) {
    // A rooted path must be refused here, because joining it with "/" would replace the
    // installation folder instead of extending it.
    if (relative.empty() || relative.has_root_path()) return false;
    for (const auto& name : relative) {
        // Whole path components are compared, so a name such as "a..b" is accepted.
        if (name == ".." || name == ".") return false;
    }
    return true;
}

void verify_line(const fs::path& installation, std::string_view line) {
    // A line is 64 digest characters, two spaces and a name, so 67 is the shortest possible with a
    // one-character name. The length is tested first to keep the later substr calls in range.
    if (line.size() < 67 || !is_digest(line.substr(0, 64)) || line.substr(64, 2) != "  ") {
        damaged("its list of files is unreadable");
    }
    const fs::path relative = path_from_text(line.substr(66));
    if (!is_installed_path(relative)) damaged("its list of files is unreadable");
    const fs::path file = installation / relative;
    std::error_code error;
    // With the error code overload, a file that cannot be examined counts as missing instead of
    // throwing.
    if (!fs::is_regular_file(file, error)) damaged(path_text(file) + " is missing");
    if (digest(file) != line.substr(0, 64)) damaged(path_text(file) + " has been changed");
}

}  // namespace

fs::path installation_folder() {
    return program_folder().parent_path();
}

std::size_t verify_installation(const fs::path& installation) {
    const fs::path manifest = installation / path_from_text(INSTALLATION_MANIFEST);
    std::error_code error;
    if (!fs::is_regular_file(manifest, error)) {
        damaged("its list of files " + path_text(manifest) + " is missing");
    }
    const std::string text = read_text_file(manifest);
    std::size_t verified = 0;
    // A last line without a newline is still read: for "a\nb" the second pass sets end to 3, the
    // text's size, and start becomes 4, which ends the loop.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        // Without this, a list with Windows line ends would have the carriage return in every file
        // name.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            verify_line(installation, line);
            ++verified;
        }
        start = end + 1;
    }
    // A list of blank lines would otherwise pass with nothing checked.
    if (verified == 0) damaged("its list of files is empty");
    return verified;
}

// A result of 0 can only mean an unpackaged program, since a list that verifies nothing throws.
std::size_t check_installation() {
    return is_packaged() ? verify_installation(installation_folder()) : 0;
}

// The order of the tests matters: Clang also defines __GNUC__, so it is asked for before GCC, and
// Clang in its MSVC-compatible mode defines _MSC_VER and is reported as MSVC.
std::string runtime_version() {
#if defined(_MSC_VER)
    std::string text = "MSVC " + std::to_string(_MSC_FULL_VER);
#elif defined(__clang__)
    std::string text = "Clang " __clang_version__;
#elif defined(__GNUC__)
    std::string text = "GCC " __VERSION__;
#else
    std::string text = "an unknown compiler";
#endif
#if defined(_MSVC_STL_UPDATE)
    text += ", Microsoft STL " + std::to_string(_MSVC_STL_UPDATE);
#elif defined(_LIBCPP_VERSION)
    text += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
    text += ", libstdc++ " + std::to_string(__GLIBCXX__);
#endif
    return text + ", C++ " + std::to_string(__cplusplus);
}

// Asks the library loaded at run time, which can differ from the headers used for the build.
std::string tls_version() {
    return OpenSSL_version(OPENSSL_VERSION);
}

std::vector<fs::path> browser_paths() {
    return installed_browsers();
}

std::string start_failure_text(const std::string& error, const fs::path& log) {
    return error + "\n\nStartup log: " + path_text(log);
}

// If the marker cannot be looked up, exists returns false and the program counts as packaged, so
// its files are checked.
bool is_packaged() {
    std::error_code error;
    return !fs::exists(program_folder() / DEVELOPMENT_MARKER, error);
}

// The work is done once per process, and the returned reference stays valid until exit. If
// creating a folder throws, call_once does not count the attempt and the next call tries again.
const SettingsFolders& init_settings_folders() {
    static SettingsFolders folders;
    static std::once_flag once;
    std::call_once(once, [] {
        fs::path here = is_packaged() ? state_folder() : program_folder();
        create_folder(here);
        fs::path temp = create_folder(here / ".tmp");
        // Both names are set because programs differ in which they read.
        set_env("TEMP", path_text(temp));
        set_env("TMP", path_text(temp));
        folders = {here, temp};
    });
    return folders;
}

}  // namespace kestrabel

namespace kestrabel {

bool send_output_to(const std::filesystem::path& log) {
    WrittenFile file;
    try {
        file = open_for_writing(log, WriteFrom::End, 0600);
        // A log an earlier version left readable to others is narrowed; whose it is was
        // settled by the folder it lies in.
        system_files::private_file_problem(file.get());
    } catch (const FileSystemError& error) {
        // Said where the output still goes; the caller's start fails as without a log.
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
    // Text still buffered belongs to the old destination; without the flush it would land in the
    // log.
    std::fflush(stdout);
    std::fflush(stderr);
    if (!redirect_output(file.get())) return false;
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    // Unbuffered, so that the last error message before a crash is not lost.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return true;
}

// The log lies in the state folder even when an unpackaged program keeps its settings beside
// itself. The folder has to exist before the log can be opened in it.
std::optional<std::filesystem::path> open_startup_log() {
    const std::filesystem::path state = state_folder();
    try {
        // The settings and the log name the person's cloud files.
        create_private_folders(state);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
    const std::filesystem::path log = state / "startup.log";
    if (!send_output_to(log)) return std::nullopt;
    return log;
}

}  // namespace kestrabel
