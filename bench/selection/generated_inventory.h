/*
 * Builds made-up scan inventories in memory, so that benchmarks can run on large inputs without a
 * real scan. One seeded random generator drives every choice, so a build gives the same document
 * again for the same arguments. Items are drawn one by one and sorted into files or unsupported,
 * then wrapped in the fields of a finished scan. The cache in front of the generator keeps each
 * document for the rest of the run, which leaves generation out of repeated requests, and a last
 * helper applies common sizes to a benchmark.
 */
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>

#include "common/json_io.h"

namespace kestrabel::bench {

// A scan of `count` items as Adobe's list shows them: common type texts and names, folders
// up to three deep (or spread over `folder_count` folders two deep), and modified dates as
// ISO attributes, English days and relative ages.
inline Json generated_inventory(int count, int folder_count = 0) {
    // Extensions are stored without the leading dot. Two kinds have an empty type, so only the
    // name's extension tells what they are, and "tar.gz" covers an extension of two parts.
    struct Kind {
        const char* type;
        const char* extension;
    };
    static const Kind KINDS[] = {
        {"Photoshop", "psd"},  {"PNG", "png"},         {"JPEG image", "jpg"},
        {"Illustrator", "ai"}, {"PDF", "pdf"},         {"Adobe Express", ""},
        {"", "heic"},          {"MP4 video", "mp4"},   {"Microsoft Word", "docx"},
        {"SVG", "svg"},        {"ZIP archive", "zip"}, {"Photoshop Cloud Document", "psdc"},
        {"", "tar.gz"},        {"Audio", "wav"},       {"TIFF", "tif"},
    };
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* const UNITS[] = {"minute", "hour", "day", "week", "month", "year"};
    std::mt19937 random(20240612);
    // Gives 0 to n - 1; n must be positive, since a remainder by zero is undefined. Each call
    // advances the shared generator, so adding, removing or moving one changes every later item.
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

    Json files = Json::array();
    Json unsupported = Json::array();
    for (int i = 0; i < count; ++i) {
        const Kind& kind = KINDS[pick(static_cast<int>(std::size(KINDS)))];
        // This one kind gets no extension, is marked not downloadable and goes to unsupported, so
        // files holds fewer than `count` items.
        const bool express = std::string(kind.type) == "Adobe Express";
        std::string name = "Client brief " + std::to_string(i);
        if (!express) name += std::string(".") + kind.extension;
        Json folders = Json::array();
        if (folder_count > 0) {
            const int folder = pick(folder_count);
            // The project number fixes its client, so there are at most `folder_count` distinct
            // paths: folder 1999 gives "Client 39" / "Project 1999".
            folders = {"Client " + std::to_string(folder / 50),
                       "Project " + std::to_string(folder)};
        } else {
            // Depth is 0 to 3; at 0 the array stays empty and the item lies in the root.
            const int depth = pick(4);
            for (int level = 0; level < depth; ++level) {
                folders.push_back("Folder " + std::to_string(level) + "-" +
                                  std::to_string(pick(6)));
            }
        }
        std::string modified;
        std::string iso;
        const int year = 2020 + pick(5);
        const int month = 1 + pick(12);
        // Stopping at 28 keeps the day valid in every month, February included.
        const int day = 1 + pick(28);
        // Only the first case fills `iso`; the other two leave it empty, so their date can be read
        // only from the `modified` text.
        switch (pick(3)) {
            case 0: {
                char text[40];
                std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", year, month,
                              day, pick(24), pick(60), pick(60));
                iso = text;
                modified = std::string(MONTHS[month - 1]) + " " + std::to_string(day) + ", " +
                           std::to_string(year);
                break;
            }
            case 1:
                modified = std::string(MONTHS[month - 1]) + " " + std::to_string(day) + ", " +
                           std::to_string(year) + " at 2:15 PM";
                break;
            default:
                // The invisible Unicode isolate marks around the age are part of the text, so a
                // parser has to get past them. The plural is used even for one, as in "1 weeks
                // ago".
                modified =
                    "\u2066" + std::to_string(1 + pick(11)) + " " + UNITS[pick(6)] + "s ago\u2069";
        }
        // The id follows `i`, so it is unique across both lists. The offset runs from 0 to 9552 in
        // steps of 48 and starts again every 200 items.
        Json item = {{"id", "urn:aaid:sc:US:" + std::to_string(1000000 + i)},
                     {"name", name},
                     {"type", kind.type},
                     {"modified", modified},
                     {"modified_iso", iso},
                     {"folder", false},
                     {"downloadable", !express},
                     {"offset", 48 * (i % 200)},
                     {"url", "https://assets.adobe.com/files/folder-" + std::to_string(pick(300))},
                     {"folders", std::move(folders)}};
        (express ? unsupported : files).push_back(std::move(item));
    }
    return Json{{"version", 1},
                {"snapshot", "0123456789abcdef0123456789abcdef"},
                {"created", "2024-06-10 14:00:00"},
                {"root_url", "https://assets.adobe.com/files"},
                {"files", std::move(files)},
                {"unsupported", std::move(unsupported)},
                {"scan_errors", Json::array()},
                {"scan_scope",
                 {{"label", "All file types visible in the starting folder and its subfolders"},
                  {"mode", "all-types"},
                  {"category", "All types"},
                  {"root_url", "https://assets.adobe.com/files"}}},
                {"scan_state",
                 {{"version", 2},
                  {"recursive", true},
                  {"finished", true},
                  {"pending", Json::array()},
                  {"completed", Json::array()}}},
                {"scan_incomplete", false}};
}

// One inventory per size and folder count, made on first use.
inline const Json& cached_inventory(int count, int folder_count = 0) {
    // Map nodes don't move, so references handed out earlier stay valid when another size is
    // added. Nothing locks the map.
    static std::map<std::pair<int, int>, Json> made;
    auto found = made.find({count, folder_count});
    if (found == made.end()) {
        found =
            made.emplace(std::pair(count, folder_count), generated_inventory(count, folder_count))
                .first;
    }
    return found->second;
}

// The sizes whose times must grow linearly.
inline void inventory_sizes(benchmark::internal::Benchmark* bench) {
    // The linear fit needs each benchmark using this to call SetComplexityN with its item count.
    bench->Arg(10'000)->Arg(100'000)->Arg(300'000)->Complexity(benchmark::oN);
    bench->Unit(benchmark::kMillisecond);
}

}  // namespace kestrabel::bench
