#include "selection/categories.h"

#include <algorithm>
#include <cstdint>

#include "common/inventory_item.h"
#include "common/json_text.h"
#include "common/pattern.h"
#include "common/utf8.h"

namespace kestrabel {
namespace {

struct WordGroup {
    std::string_view key;
    const char* words;
};

// Tried in this order; the order decides between groups that both match.
constexpr WordGroup WORD_GROUPS[] = {
    {"psd", "psd|psdc|psb|photoshop"},
    {"ai", "ai|aic|illustrator"},
    {"jpg", "jpg|jpeg"},
    {"png", "png"},
    {"pdf", "pdf"},
    {"svg", "svg"},
    {"tiff", "tif|tiff"},
    {"gif", "gif"},
    {"webp", "webp"},
    {"video", "mp4|mov|m4v|avi|webm|mpeg|mpg"},
    {"audio", "mp3|wav|m4a|aac|flac|ogg|aiff"},
    {"office", "doc|docx|ppt|pptx|xls|xlsx|txt|csv"},
    {"archive", "zip|rar|7z|tar|gz"},
};
constexpr int WORD_GROUP_COUNT = static_cast<int>(std::size(WORD_GROUPS));

// One pattern for all groups, a capture per group, so a text is scanned once; whole words
// are bounded by anything but Unicode letters, digits and "_".
std::string word_pattern_source() {
    std::string source = "(?<![\\p{L}\\p{N}_])(?:";
    for (int i = 0; i < WORD_GROUP_COUNT; ++i) {
        if (i > 0) source += '|';
        source += std::string("(") + WORD_GROUPS[i].words + ")";
    }
    return source + ")(?![\\p{L}\\p{N}_])";
}

// Names and type texts are read from a page and may hold broken bytes; the words around
// them still count.
const Pattern& word_pattern() {
    static const Pattern pattern(word_pattern_source(), Pattern::Case::sensitive,
                                 Pattern::BrokenText::matched_around);
    return pattern;
}

// Index of the earliest group with a whole-word match in text, or -1.
int first_word_group(std::string_view text) {
    const Pattern& pattern = word_pattern();
    int best = -1;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t* offsets = pattern.match(text, start);
        if (offsets == nullptr) break;
        for (int group = 1; group <= WORD_GROUP_COUNT; ++group) {
            if (offsets[2 * group] != Pattern::UNSET) {
                if (best < 0 || group - 1 < best) best = group - 1;
                break;
            }
        }
        if (best == 0) break;
        start = std::max<size_t>(offsets[1], offsets[0] + 1);
    }
    return best;
}

// Not yet lower-cased; what follows the last dot holds no dot, so none needs removing.
std::string_view name_extension(std::string_view name) {
    // One walk back from the end: every item's name is read, and a search for either of two
    // separators compares each character with both.
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    for (size_t at = name.size(); at-- > 0;) {
        if (separator(name[at])) return {};
        if (name[at] == '.') {
            if (at == 0 || separator(name[at - 1])) return {};  // a hidden file's name
            return name.substr(at + 1);
        }
    }
    return {};
}

// The text whose words decide an item's category, into words; true for an Express project,
// which needs no words. `type` and `name` are the item's members, null when absent.
bool type_words(const Json& type, const Json& name, std::string& words) {
    std::string type_scratch;
    std::string name_scratch;
    const std::string kind = ascii_lower(trim_white_space(json_text(type, type_scratch)));
    if (kind == "adobe express") return true;
    const std::string extension = ascii_lower(name_extension(json_text(name, name_scratch)));
    words = (kind.empty() ? extension : kind) + " " + extension;
    return false;
}

bool type_words(const Json& item, std::string& words) {
    return type_words(member_or_null(item, item_key::TYPE), member_or_null(item, item_key::NAME),
                      words);
}

std::string_view group_key(int group) {
    return group < 0 ? std::string_view("other") : WORD_GROUPS[group].key;
}

}  // namespace

std::string_view type_label(std::string_view key) {
    const int index = type_index(key);
    return index < 0 ? key : TYPES[index].label;
}

int type_index(std::string_view key) {
    for (size_t i = 0; i < TYPES.size(); ++i) {
        if (TYPES[i].key == key) return static_cast<int>(i);
    }
    return -1;
}

std::string_view file_type(const Json& item) {
    std::string words;
    if (type_words(item, words)) return "express";
    return group_key(first_word_group(words));
}

std::string_view CategoryReader::operator()(const Json& item) {
    return (*this)(member_or_null(item, item_key::TYPE), member_or_null(item, item_key::NAME));
}

std::string_view CategoryReader::operator()(const Json& type, const Json& name) {
    const std::string_view type_text = json_text(type, type_scratch_);
    const std::string_view extension = name_extension(json_text(name, name_scratch_));
    // The type text's length first, so that no two pairs make the same key.
    const std::uint32_t length = static_cast<std::uint32_t>(type_text.size());
    raw_.assign(reinterpret_cast<const char*>(&length), sizeof length);
    raw_.append(type_text).append(extension);
    const auto [known, fresh] = known_.try_emplace(raw_);
    if (fresh) known->second = read_category(type, name);
    return known->second;
}

std::string_view CategoryReader::read_category(const Json& type, const Json& name) {
    if (type_words(type, name, words_)) return "express";
    const auto [known, fresh] = groups_.try_emplace(words_, 0);
    if (fresh) known->second = first_word_group(words_);
    return group_key(known->second);
}

std::string folder_key(const Json& item) {
    std::string key;
    append_folder_key(member_or_null(item, item_key::FOLDERS), key);
    return key;
}

void append_folder_key(const Json& folders, std::string& key) {
    if (!folders.is_array()) return;
    bool first = true;
    for (const auto& name : folders) {
        if (!first) key += '/';
        first = false;
        key += name.is_string() ? name.get_ref<const std::string&>() : name.dump();
    }
}

}  // namespace kestrabel
