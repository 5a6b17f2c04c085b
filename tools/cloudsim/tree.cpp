#include "tree.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace kestrabel::cloudsim {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Matches a whole leading word, ignoring case: "PDF Print" and "pdf" both match "PDF", but "PDFX"
// does not, because a letter or digit follows the word.
bool starts_with_word(const std::string& label, const std::string& word) {
    std::string l = lower(label);
    std::string w = lower(word);
    if (l.compare(0, w.size(), w) != 0) return false;
    return l.size() == w.size() || !std::isalnum(static_cast<unsigned char>(l[w.size()]));
}

std::string content_from_label(const std::string& label) {
    if (starts_with_word(label, "PSD")) return "psd";
    if (starts_with_word(label, "PNG")) return "png";
    if (starts_with_word(label, "JPG") || starts_with_word(label, "JPEG")) return "jpeg";
    if (starts_with_word(label, "PDF")) return "pdf";
    if (starts_with_word(label, "MP4")) return "mp4";
    if (starts_with_word(label, "GIF")) return "gif";
    if (starts_with_word(label, "PPTX") || starts_with_word(label, "PowerPoint") ||
        starts_with_word(label, "Microsoft PowerPoint"))
        return "pptx";
    return "bin";
}

std::string type_label(const std::string& content) {
    if (content == "bin") return "";
    if (content == "jpeg") return "JPEG";
    if (content == "tiff") return "TIFF";
    std::string label = content;
    std::transform(label.begin(), label.end(), label.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return label;
}

// A missing key and an explicit null both give the fallback, while an empty string is returned as
// it stands. Numbers, lists and other types throw instead of being converted.
std::string text_of(const Json& node, const char* key, const std::string& fallback = "") {
    auto found = node.find(key);
    if (found == node.end() || found->is_null()) return fallback;
    if (!found->is_string()) throw std::runtime_error(std::string("\"") + key + "\" must be text");
    return found->get<std::string>();
}

class Loader {
public:
    explicit Loader(Tree& tree) : tree_(tree) {}

    // The folder reference must point into tree_.entries. It survives the insertions made by the
    // recursion because std::map never moves its elements.
    void folder_items(Entry& folder, const Json& items) {
        if (!items.is_array()) throw std::runtime_error("\"items\" must be a list");
        for (std::size_t index = 0; index < items.size(); ++index) {
            const Json& node = items[index];
            if (!node.is_object()) throw std::runtime_error("every item must be an object");
            if (node.contains("link")) {
                std::string target = text_of(node, "link");
                // The target may be defined further down the document, so it is only noted here
                // and looked up in check_links.
                links_.push_back(target);
                folder.children.push_back(target);
                continue;
            }
            std::string id = entry(folder.id, node, index);
            folder.children.push_back(id);
        }
    }

    // Must run after the whole document is loaded, or links to later entries would be refused.
    // Only files and folders other than the root can be linked.
    void check_links() {
        for (const std::string& target : links_) {
            const Entry* found = tree_.find(target);
            if (!found || found->kind == EntryKind::project || target == ROOT_ID)
                throw std::runtime_error("link to unknown folder or file " + target);
        }
        // The page keys its rows by identifier: one entry twice in a folder is another fault.
        for (const auto& [id, e] : tree_.entries) {
            // The set is fresh for each folder: an entry may appear in several folders, but a link
            // to an item defined in the same folder counts as a repeat.
            std::set<std::string> seen;
            for (const std::string& child : e.children) {
                if (!seen.insert(child).second)
                    throw std::runtime_error("folder \"" + e.name + "\" lists " + child + " twice");
            }
        }
    }

private:
    // Creates one entry, registers it under the folder that defines it and, for a folder, loads
    // its contents. Returns the identifier for the caller to add to the parent's children.
    std::string entry(const std::string& parent, const Json& node, std::size_t index) {
        Entry e;
        e.name = text_of(node, "name");
        e.id = text_of(node, "id");
        // The index keeps siblings with equal names apart. The first item of the root named "A"
        // hashes "root/A#0", so renaming or reordering items changes derived identifiers,
        // including those below a folder whose own identifier was derived.
        if (e.id.empty())
            e.id = stable_asset_id(parent + "/" + e.name + "#" + std::to_string(index));
        // The root is already stored, so an item cannot claim its identifier either.
        if (tree_.entries.count(e.id)) throw std::runtime_error("duplicate identifier " + e.id);
        // Puts the item's name in front of the message and turns JSON type errors into
        // std::runtime_error as well. Children are loaded outside this block, so their errors are
        // not wrapped again by each enclosing folder.
        try {
            fill(e, node);
        } catch (const std::exception& error) {
            throw std::runtime_error("item \"" + e.name + "\": " + error.what());
        }
        tree_.parent[e.id] = parent;
        // Recorded before the children are loaded, so a folder precedes its contents in the order.
        tree_.order.push_back(e.id);
        // The identifier and kind are saved first because e is moved from below.
        std::string id = e.id;
        bool is_folder = e.kind == EntryKind::folder;
        tree_.entries.emplace(id, std::move(e));
        // The folder must be in the map by now, since its children are appended to the stored
        // entry and not to the local one.
        if (is_folder) folder_items(tree_.entries.at(id), node.at("items"));
        return id;
    }

    // The keys present decide the kind: "items" makes a folder, otherwise "express" makes a
    // project, and anything else is a file.
    void fill(Entry& e, const Json& node) {
        e.modified = text_of(node, "modified");
        e.datetime = text_of(node, "datetime");
        e.title = text_of(node, "title");
        if (node.contains("faults")) e.faults = node.at("faults");
        if (!e.faults.is_object()) throw std::runtime_error("\"faults\" must be an object");
        if (node.contains("items")) {
            e.kind = EntryKind::folder;
            e.type = text_of(node, "type", "Folder");
        } else if (node.contains("express")) {
            project(e, node.at("express"));
            e.type = text_of(node, "type", "Adobe Express");
            e.downloadable = node.value("downloadable", false);
        } else {
            e.kind = EntryKind::file;
            e.content = text_of(node, "content", content_from_name(e.name));
            // Uses the content settled just above: "logo.jpg" gives "jpeg" and then the label
            // "JPEG", unless the document sets either one itself.
            e.type = text_of(node, "type", type_label(e.content));
            e.size = node.value("size", std::uint64_t(24576));
            e.downloadable = node.value("downloadable", true);
            check_error_page(e.faults);
        }
    }

    static void check_error_page(const Json& faults) {
        auto status = faults.find("error_page");
        if (status == faults.end()) return;
        // The type is tested before the range, so text or a fraction is refused too. 400 and 599
        // are both accepted; 200 throws.
        if (!status->is_number_integer() || *status < 400 || *status > 599)
            throw std::runtime_error("\"error_page\" must be an HTTP error status (400-599)");
    }

    void project(Entry& e, const Json& express) {
        e.kind = EntryKind::project;
        e.pages = express.value("pages", 1);
        e.zip_pages = express.value("zip_pages", false);
        // Faults inside "express" are merged over those of the item and win where both set the
        // same key.
        if (express.contains("faults")) e.faults.update(express.at("faults"));
        for (const Json& format : express.value("formats", Json::array())) {
            ExportFormat f;
            // A bare string is shorthand for an object with only a label: "PDF Print" becomes an
            // enabled format whose content is worked out as "pdf".
            if (format.is_string()) {
                f.label = format.get<std::string>();
            } else {
                f.label = text_of(format, "label");
                f.disabled = format.value("disabled", false);
                f.fault = text_of(format, "fault");
                f.content = text_of(format, "content");
            }
            if (f.content.empty()) f.content = content_from_label(f.label);
            e.formats.push_back(f);
        }
    }

    Tree& tree_;
    std::vector<std::string> links_;
};

}  // namespace

// The pointer leads into the map and stays valid while the entry and the tree exist; an unknown
// identifier gives null.
const Entry* Tree::find(const std::string& id) const {
    auto found = entries.find(id);
    return found == entries.end() ? nullptr : &found->second;
}

// Climbs from parent to parent, putting each name in front. A file in "B" inside "A" gives "A",
// "B"; its own name and the root's are left out, so top-level and unknown identifiers give an
// empty list. The seen set ends the climb if the parents form a loop.
std::vector<std::string> Tree::path_of(const std::string& id) const {
    std::vector<std::string> names;
    std::set<std::string> seen;
    auto up = parent.find(id);
    while (up != parent.end() && up->second != ROOT_ID && seen.insert(up->second).second) {
        names.insert(names.begin(), entries.at(up->second).name);
        up = parent.find(up->second);
    }
    return names;
}

// Writes the first 16 bytes of the SHA-256 as hex in groups of 8-4-4-4-12. With the prefix that is
// 51 characters, within the buffer.
std::string stable_asset_id(const std::string& seed) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), d);
    char text[64];
    std::snprintf(text, sizeof text,
                  "urn:aaid:sc:US:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                  "%02x%02x%02x%02x%02x%02x",
                  d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12],
                  d[13], d[14], d[15]);
    return text;
}

std::string content_from_name(const std::string& name) {
    auto dot = name.find_last_of('.');
    // A leading dot is not taken as an extension, so ".psd" gives "bin". A name ending in a dot
    // also gives "bin", through the lookup below.
    if (dot == std::string::npos || dot == 0) return "bin";
    std::string ext = lower(name.substr(dot + 1));
    if (ext == "jpg" || ext == "jpeg") return "jpeg";
    if (ext == "tif" || ext == "tiff") return "tiff";
    static const std::set<std::string> known = {"psd", "psb",  "png",  "gif",  "webp", "pdf",
                                                "ai",  "svg",  "mp4",  "mov",  "mp3",  "wav",
                                                "zip", "pptx", "docx", "xlsx", "txt",  "csv"};
    return known.count(ext) ? ext : "bin";
}

Tree load_tree(const Json& document) {
    if (!document.is_object()) throw std::runtime_error("the tree must be a JSON object");
    Tree tree;
    tree.session = document.value("session", Json::object());
    if (!tree.session.is_object()) throw std::runtime_error("session must be an object");
    static const std::set<std::string> variants = {"standard", "pointer-only", "pointer-down",
                                                   "outside-click", "wrapper-id"};
    const Json controls = tree.session.value("controls", Json("standard"));
    if (!controls.is_string() || !variants.count(controls.get<std::string>()))
        throw std::runtime_error("session controls must be one of standard, pointer-only, "
                                 "pointer-down, outside-click and wrapper-id");
    Entry root;
    root.kind = EntryKind::folder;
    root.id = ROOT_ID;
    root.name = "Your files";
    root.type = "Folder";
    root.faults = document.value("faults", Json::object());
    tree.entries.emplace(ROOT_ID, root);
    Loader loader(tree);
    loader.folder_items(tree.entries.at(ROOT_ID), document.value("items", Json::array()));
    loader.check_links();
    return tree;
}

// Uses no randomness, so equal arguments give an equal document, in the form load_tree reads.
Json generate_tree(int folders, int items, const GenerateOptions& options) {
    static const char* kinds[][2] = {{"png", "png"}, {"jpg", "jpeg"},  {"psd", "psd"},
                                     {"pdf", "pdf"}, {"ai", "ai"},     {"mp4", "mp4"},
                                     {"svg", "svg"}, {"pptx", "pptx"}, {"zip", "zip"}};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Json root_items = Json::array();
    // Runs on across folders, which keeps the numbers in item names unique in the whole tree.
    int serial = 0;
    for (int f = 0; f < folders; ++f) {
        Json list = Json::array();
        for (int i = 0; i < items; ++i, ++serial) {
            // Serial 13 gives Feb 14, 2023. Days stop at 28 so that the date exists in every
            // month.
            int month = serial % 12, day = 1 + serial % 28, year = 2022 + serial % 4;
            char modified[32], datetime[40], name[64];
            std::snprintf(modified, sizeof modified, "%s %d, %d", months[month], day, year);
            std::snprintf(datetime, sizeof datetime, "%d-%02d-%02dT10:%02d:00.000Z", year,
                          month + 1, day, serial % 60);
            Json item;
            // Counts within the folder, so the items at index 9, 19 and so on become projects;
            // folders of fewer than ten items have none.
            if (i % 10 == 9 && !options.files_only) {
                std::snprintf(name, sizeof name, "Project %04d", serial);
                item = {{"name", name},
                        {"modified", modified},
                        {"datetime", datetime},
                        {"express", {{"formats", {"JPG", "PNG", "PDF Standard", "PDF Print"}}}}};
            } else {
                const auto& kind = kinds[serial % 9];
                std::snprintf(name, sizeof name, "Asset %04d.%s", serial, kind[0]);
                // Without a fixed size, sizes spread from 2048 to 32047 bytes; serial 40 gives
                // 11128.
                std::uint64_t size = options.file_size > 0
                                         ? options.file_size
                                         : std::uint64_t(2048 + (serial * 977) % 30000);
                item = {{"name", name}, {"modified", modified}, {"size", size}};
                // One file in three carries its date only as a title, so both ways of giving a
                // date occur in the tree.
                if (serial % 3 == 0) {
                    item["title"] = datetime;
                } else {
                    item["datetime"] = datetime;
                }
            }
            list.push_back(item);
        }
        char name[32];
        std::snprintf(name, sizeof name, "Folder %02d", f + 1);
        root_items.push_back({{"name", name}, {"modified", "Jan 2, 2025"}, {"items", list}});
    }
    return {{"session", {{"signed_in", true}, {"view", "list"}}}, {"items", root_items}};
}

}  // namespace kestrabel::cloudsim
