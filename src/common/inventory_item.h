#pragma once
#include <string>

#include "common/json_io.h"
#include "common/json_text.h"

// An inventory item (one row of Adobe's file list as a scan records it) and a folder node of a
// scan's plan: the members every layer reads them by, named here once. Both stay JSON in memory
// and on disk, so that members no reader knows pass through unchanged and a large inventory is
// read without a copy of each item; the view below only finds the members.
namespace kestrabel {

namespace item_key {
inline constexpr const char* ID = "id";
inline constexpr const char* NAME = "name";
inline constexpr const char* TYPE = "type";
inline constexpr const char* MODIFIED = "modified";
inline constexpr const char* MODIFIED_ISO = "modified_iso";
inline constexpr const char* FOLDER = "folder";
inline constexpr const char* DOWNLOADABLE = "downloadable";
inline constexpr const char* OFFSET = "offset";
inline constexpr const char* URL = "url";
inline constexpr const char* FOLDERS = "folders";
}  // namespace item_key

// A folder node of the plan is named by an item's keys too: id (null for the starting
// folder), name, url, and folders, the path of cloud folders above it.

// The members of an item that its readers take, found in one walk over it; each is the member,
// or null when the item has none (or is no object).
struct ItemView {
    const Json* id;
    const Json* name;
    const Json* type;
    const Json* modified;
    const Json* modified_iso;
    const Json* url;
    const Json* folders;

    explicit ItemView(const Json& item) {
        const auto found =
            find_members<7>(item, {item_key::ID, item_key::NAME, item_key::TYPE, item_key::MODIFIED,
                                   item_key::MODIFIED_ISO, item_key::URL, item_key::FOLDERS});
        id = found[0];
        name = found[1];
        type = found[2];
        modified = found[3];
        modified_iso = found[4];
        url = found[5];
        folders = found[6];
    }

    // The member's text when it is a string, else empty.
    std::string id_text() const { return string_or_empty(*id); }
    std::string name_text() const { return string_or_empty(*name); }
    std::string url_text() const { return string_or_empty(*url); }
};

}  // namespace kestrabel
