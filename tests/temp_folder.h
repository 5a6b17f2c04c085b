#pragma once
#include <filesystem>
#include <string>

#include "common/uuid.h"

namespace kestrabel {

// A fresh, fully resolved folder of its own for one test; removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const std::string& label = "test") : path(make(label)) {}
    ~TempFolder() {
        std::error_code ignored;  // a test that failed midway may have left anything behind
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path path;

private:
    static std::filesystem::path make(const std::string& label) {
        auto folder = std::filesystem::temp_directory_path() /
                      ("kestrabel-" + label + "-" + random_hex32().substr(0, 12));
        std::filesystem::create_directories(folder);
        return std::filesystem::canonical(folder);
    }
};

}  // namespace kestrabel
