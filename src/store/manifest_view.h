#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The manifest as verify sees it: read only, and the destination left exactly as it was.
namespace kestrabel {

// One installed file as the manifest records it.
struct RecordedFile {
    std::string path;  // relative to the root, as stored (a NUL inside it too)
    std::int64_t bytes = 0;
    std::string sha256;
};

// Every file the manifest records, once per path, in path order. Writes nothing beside the
// manifest, not even for a manifest in write-ahead-log mode or one an interrupted run left
// with a journal. Throws std::runtime_error with SQLite's reason when it cannot be read.
std::vector<RecordedFile> recorded_files(const std::filesystem::path& manifest);

}  // namespace kestrabel
