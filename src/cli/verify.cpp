// kestrabel-cli verify DESTINATION: checks every installed file the manifest records, the
// way a resumed run decides that a file is already saved, without writing anything.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "store/manifest_view.h"
#include "store/storage.h"

namespace kestrabel::cli {
namespace {
namespace fs = std::filesystem;

// Exit code 2 means the check could not be carried out, apart from 1, which means it ran and found
// failed files. The sentence goes to stderr, so stdout carries only results.
int unusable(const std::string& sentence) {
    std::fprintf(stderr, "%s\n", printable_text(sentence).c_str());
    return 2;
}

// A path as printed: a NUL inside it shows as "\0", and it is made printable.
std::string shown(const std::string& path) {
    std::string out;
    for (char c : path) {
        // Replaced here because the caller prints through %s, which would end the path at its
        // first NUL and hide the rest.
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return printable_text(out);
}

// An empty result means the file verified. A FileSystemError becomes this record's problem text,
// so one unreadable file counts as failed and the loop still reaches the records after it.
std::string problem_of(RecordChecker& checker, const RecordedFile& record) {
    try {
        return checker.problem(record.path, record.bytes, record.sha256);
    } catch (const FileSystemError& error) {
        return std::string("unreadable (") + error.what() + ")";
    }
}

}  // namespace

int run_verify(const std::vector<std::string>& args) {
    if (args.size() != 1) return unusable("Usage: kestrabel-cli verify DESTINATION");
    const fs::path root = resolve_path(expand_user(args[0]));
    const fs::path manifest = root / path_from_text(STATE_FOLDER) / path_from_text(MANIFEST_FILE);
    std::error_code ignored;
    // With the error_code overload, a path that cannot be examined gives false instead of
    // throwing, and ends in the same message as a missing manifest.
    if (!fs::is_regular_file(manifest, ignored)) {
        return unusable("No backup manifest was found in " + path_text(root) +
                        "; choose the folder you backed up into.");
    }
    std::vector<RecordedFile> records;
    try {
        records = recorded_files(manifest);
    } catch (const std::runtime_error& error) {
        return unusable("The backup manifest in " + path_text(root) + " could not be read (" +
                        error.what() + ").");
    }

    RecordChecker checker(root);
    size_t failed = 0;
    for (const auto& record : records) {
        const std::string problem = problem_of(checker, record);
        if (problem.empty()) continue;
        ++failed;
        std::printf("%s: %s\n", shown(record.path).c_str(), problem.c_str());
    }
    std::printf("Checked %zu files: %zu verified, %zu failed.\n", records.size(),
                records.size() - failed, failed);
    // With 5 records and 2 problems the summary says 3 verified, 2 failed, and the result is 1. A
    // manifest with no records gives 0.
    return failed == 0 ? 0 : 1;
}

}  // namespace kestrabel::cli
