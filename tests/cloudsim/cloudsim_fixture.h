/*
 * Builds the simulated account that the tests run against, as one JSON tree. fault_tree() joins
 * the session a test asks for with a fixed set of folders, files and projects, and the small
 * builders above it supply the entries. The fixed identifiers are the link between both sides: the
 * tree assigns them, and tests use them to open a folder or look up an entry. Tests also depend on
 * counts, names and order in the tree, so a change to its contents has to be matched there.
 */
#pragma once
// The fault tree the cloudsim tests share, and HTTP helpers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "common/web_address.h"
#include "content.h"
#include "support/simulator.h"
#include "tree.h"

namespace kestrabel::cloudsim::testing {

using kestrabel::testing::Simulator;
using kestrabel::testing::temp_folder;

// Undoes the %XX escapes of an address or a header value.
using kestrabel::percent_decode;

// The Host header names the site a request is meant for, whatever address it is sent to. An empty
// cookie adds no Cookie header at all, which differs from sending an empty one.
inline httplib::Headers on(const std::string& host, const std::string& cookie = "") {
    httplib::Headers headers{{"Host", host}};
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return headers;
}

// The faults key is added only when there is something in it, so an ordinary file carries no trace
// of the fault switches.
inline Json file(const std::string& name, std::uint64_t size, Json faults = Json::object()) {
    Json item = {{"name", name}, {"size", size}, {"modified", "Mar 5, 2024"}};
    if (!faults.empty()) item["faults"] = faults;
    return item;
}

// Identifiers the tests name directly; the others are derived from names.
inline const std::string PLAIN_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000001";
inline const std::string LONG_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000002";
inline const std::string TRICKLE_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000003";
inline const std::string LATE_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000004";
inline const std::string EMPTY_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000005";
inline const std::string BROKEN_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000006";
inline const std::string NEVER_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000007";
inline const std::string FAULTS_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000008";
inline const std::string HOSTILE_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-000000000009";
inline const std::string PROJECT_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-0000000000a1";
inline const std::string PAGES_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-0000000000a2";
inline const std::string STUCK_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-0000000000a3";
inline const std::string BAD_EXPORTS_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-0000000000a4";
// Used twice in the tree: as the identifier of shared.psd and as the target of the link inside
// "Also here", so one file can be reached by two paths.
inline const std::string SHARED_FILE_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-0000000000b1";
inline const std::string ALSO_HERE_ID = "urn:aaid:sc:US:00000000-0000-4000-8000-0000000000b2";

// One sample file is made for each kind, in this order. The length, 21, is written out in the
// driver test that waits for the full list.
inline const std::vector<std::string> PLAIN_KINDS = {
    "psd", "psb", "png", "jpeg", "gif",  "tiff", "webp", "pdf", "ai",  "svg", "mp4",
    "mov", "mp3", "wav", "zip",  "pptx", "docx", "xlsx", "txt", "csv", "bin"};

// Names count from 0, so a count of 600 ends with "Long 599.png", and sizes grow by one byte per
// file, from 600 to 1199 in that case.
inline Json numbered_files(const std::string& stem, int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        Json item = file(stem + " " + std::to_string(i) + ".png", 600 + i);
        // Odd files carry the exact time under datetime and even files under title, so a list of
        // two or more covers both places. The short date set by file() stays in each of them.
        if (i % 2) {
            item["datetime"] = "2024-03-05T10:00:00.000Z";
        } else {
            item["title"] = "2024-03-05T10:00:00.000Z";
        }
        list.push_back(item);
    }
    return list;
}

// Every switch of the simulator in one account.
inline Json fault_tree(Json session = {{"signed_in", true}, {"view", "list"}}) {
    Json plain = Json::array();
    for (const std::string& kind : PLAIN_KINDS) {
        std::string name = "sample" + extension_of(kind);
        // The size uses the number of files already added, so each differs: the first has 5000
        // bytes, the second 5037 and the last of the 21 has 5740.
        plain.push_back({{"name", name}, {"content", kind}, {"size", 5000 + 37 * plain.size()}});
    }
    // Each faulty file has one thing wrong, so a failing test points to a single cause. broken.pdf
    // is a hundred times larger than most of its neighbours. The final entries are not faults in
    // the transfer: a board that cannot be downloaded, an error page, and a file that a second
    // folder links to.
    Json faults = Json::array({
        file("page.png", 4000, {{"html", true}}),
        file("empty.pdf", 4000, {{"empty", true}}),
        file("wrong.png", 4000, {{"wrong_signature", true}}),
        file("broken.pdf", 400000, {{"break_off", true}}),
        file("slow.psd", 30000, {{"slow_ms", 1200}}),
        file("photo.jpeg", 4000, {{"suggested_name", "photo.png"}}),
        file("evil.psd", 4000, {{"suggested_name", "../../escape/evil.psd"}}),
        file("before.png", 4000, {{"renamed", {{"name", "after.png"}, {"after_listings", 1}}}}),
        {{"name", "board.idea"}, {"type", "Firefly board"}, {"downloadable", false}},
        file("gone.pdf", 4000, {{"error_page", 404}}),
        {{"name", "shared.psd"},
         {"id", SHARED_FILE_ID},
         {"size", 6000},
         {"modified", "Mar 5, 2024"}},
        {{"name", "Also here"}, {"id", ALSO_HERE_ID}, {"items", {{{"link", SHARED_FILE_ID}}}}},
    });
    // Names that cannot be used on disk as they stand or that mislead the reader: a parent folder,
    // a reserved Windows name, separators, control characters and 304 bytes where many file
    // systems allow 255. U+202E reverses the text after it, so "txt.exe" is displayed as
    // "exe.txt". The last entry links to a whole folder elsewhere in the account.
    Json hostile = Json::array({file("..", 100),
                                file("con.txt", 100),
                                file("a/b.png", 100),
                                file("back\\slash.png", 100),
                                file("tab\there\x01.txt", 100),
                                file("\u202Etxt.exe", 100),
                                file("\u2066bidi\u2069 name.png", 100),
                                file("emoji 😀👍🏽.png", 100),
                                file("<b>bold</b> & <img src=x>.png", 100),
                                file(std::string(300, 'x') + ".png", 100),
                                {{"link", PLAIN_ID}}});
    // Here the identifier is the awkward part: its space and double quote would break a selector
    // or attribute into which it is written unescaped.
    hostile.push_back({{"name", "bad id.png"}, {"id", "urn:aaid:sc:US:bad id\"quote"}});
    Json long_list = numbered_files("Long", 600);
    // The escape takes exactly four digits, so this is U+2066 followed by the digit 3. The text
    // reads "3 days ago" but contains direction marks and a no-break space, which a plain
    // comparison would not match.
    long_list[3]["modified"] = "\u20663\u00a0days ago\u2069";
    // In nlohmann's braces, a list made up only of pairs that start with a string becomes an
    // object and other lists become arrays. An entry in a list therefore needs its own pair of
    // braces, and dropping one changes the shape without a compile error.
    return {
        {"session", session},
        {"items",
         {{{"name", "Plain"}, {"id", PLAIN_ID}, {"items", plain}},
          {{"name", "Faulty downloads"}, {"id", FAULTS_ID}, {"items", faults}},
          {{"name", "Hostile names"}, {"id", HOSTILE_ID}, {"items", hostile}},
          {{"name", "Long"}, {"id", LONG_ID}, {"items", long_list}},
          {{"name", "Trickle"},
           {"id", TRICKLE_ID},
           {"faults", {{"page_size", 40}, {"page_delay_ms", 700}}},
           {"items", numbered_files("Trickle", 170)}},
          {{"name", "Late names"},
           {"id", LATE_ID},
           {"faults", {{"late_names_ms", 1500}, {"load_ms", 500}}},
           {"items", numbered_files("Late", 5)}},
          {{"name", "Empty"}, {"id", EMPTY_ID}, {"items", Json::array()}},
          {{"name", "Broken"},
           {"id", BROKEN_ID},
           {"faults", {{"error", 500}}},
           {"items", Json::array()}},
          {{"name", "Never"},
           {"id", NEVER_ID},
           {"faults", {{"never_shows_rows", true}}},
           {"items", Json::array()}},
          {{"name", "Poster"},
           {"id", PROJECT_ID},
           {"express",
            {{"formats",
              {"PSD",
               "JPG",
               "PNG",
               "PDF Standard",
               "PDF Print",
               "MP4",
               "PPTX",
               {{"label", "GIF"}, {"disabled", true}}}}}}},
          {{"name", "Carousel"},
           {"id", PAGES_ID},
           {"express", {{"pages", 3}, {"zip_pages", true}, {"formats", {"PNG", "PDF Standard"}}}}},
          {{"name", "Stuck"},
           {"id", STUCK_ID},
           {"express", {{"formats", {"PNG"}}, {"faults", {{"editor_never_loads", true}}}}}},
          {{"name", "Bad exports"},
           {"id", BAD_EXPORTS_ID},
           {"express",
            {{"formats",
              {{{"label", "PSD"}, {"fault", "invalid"}},
               {{"label", "PNG"}, {"fault", "wrong_extension"}},
               {{"label", "PDF Standard"}, {"fault", "html"}},
               {{"label", "MP4"}, {"fault", "break_off"}},
               {{"label", "PPTX"}, {"fault", "empty"}}}}}}},
          file("top.pdf", 7000)}}};
}

}  // namespace kestrabel::cloudsim::testing
