#pragma once
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json_io.h"

namespace kestrabel {

struct Choice {
    std::string_view key;
    std::string_view label;
};

// File categories in display order; the keys are what criteria and options store.
inline constexpr std::array<Choice, 15> TYPES = {{
    {"psd", "Photoshop (PSD / PSB)"},
    {"ai", "Illustrator"},
    {"jpg", "JPEG"},
    {"png", "PNG"},
    {"pdf", "PDF"},
    {"svg", "SVG"},
    {"tiff", "TIFF"},
    {"gif", "GIF"},
    {"webp", "WebP"},
    {"video", "Video"},
    {"audio", "Audio"},
    {"office", "Office documents"},
    {"archive", "Archives"},
    {"express", "Adobe Express projects"},
    {"other", "Other / unsupported"},
}};

// Express export kinds a user may request, in display order.
inline constexpr std::array<Choice, 5> EXPORTS = {{
    {"psd", "PSD"},
    {"png", "PNG"},
    {"pdf", "PDF"},
    {"mp4", "MP4"},
    {"pptx", "PowerPoint"},
}};

// The label of a category key; an unknown key is shown as itself.
std::string_view type_label(std::string_view key);

// The category key of an inventory item, always one of the TYPES keys.
std::string_view file_type(const Json& item);

// file_type for the many items of one inventory: each distinct type text and extension is
// read once.
class CategoryReader {
public:
    std::string_view operator()(const Json& item);
    // The same from the item's "type" and "name" members (null when absent).
    std::string_view operator()(const Json& type, const Json& name);

private:
    std::string_view read_category(const Json& type, const Json& name);

    std::string words_;
    std::unordered_map<std::string, int> groups_;
    // The category of each type text and extension as met, before any lower-casing: most
    // items repeat one, and reading it again costs more than the rest of an item's index.
    std::string raw_;
    std::string type_scratch_;
    std::string name_scratch_;
    std::unordered_map<std::string, std::string_view> known_;
};

// The position of a category key in TYPES, or -1 for a key that is none.
int type_index(std::string_view key);

// The item's folder names joined with "/"; empty for the starting folder.
std::string folder_key(const Json& item);
// The key of an item's "folders" member, appended to key.
void append_folder_key(const Json& folders, std::string& key);

}  // namespace kestrabel
