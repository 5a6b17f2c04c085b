/*
 * Checks the rules that turn Adobe Express projects into local exports: plain string rules first,
 * then export files on disk, then the stored queue. In the tables of cases, SCOPED_TRACE names the
 * row that failed, and validation_message turns a refusal into text so that accepted and refused
 * input can share one comparison. The ExpressFiles tests write a source inventory into a temporary
 * folder, call make_queue, and look at both the returned value and the file it leaves under
 * .adobe-backup. A later make_queue call on the same source picks up that file, so the order of
 * writes and calls within a test matters.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <list>

#include "automation/express_queue.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

// The eight signature bytes plus four more, twelve in all. The header cases cut it to seven bytes
// to show that a signature lacking its last byte is refused.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
// ABCD stands in capitals, so this id also shows that capital hex digits are accepted. Its last
// eight characters, 456789ab, are the suffix of the expected folder names.
const std::string ID = "urn:aaid:sc:US:0123abcd-4567-89ef-ABCD-0123456789ab";

// count is a number of pieces, not of bytes: repeat("ü", 85) holds 85 characters in 170 bytes.
std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The message of the ValidationError that call throws, or "" when it throws nothing.
template <typename Call>
std::string validation_message(Call call) {
    // Only a ValidationError becomes text. Another exception passes through and fails the calling
    // test, so a refusal of the wrong kind can't be mistaken for accepted input, which gives "".
    try {
        call();
    } catch (const ValidationError& error) {
        return error.what();
    }
    return "";
}

TEST(ExpressRules, HostsAndNames) {
    EXPECT_EQ(EXPRESS_HOME, "https://new.express.adobe.com/");
    EXPECT_EQ(FILES_HOST, "assets.adobe.com");
    EXPECT_EQ(NAMES.at("pptx"), "presentation.pptx");
    EXPECT_EQ(EXTENSIONS.at("mp4"), ".mp4");
    // A format added to one of these two tables has to be added to the other as well, or the sizes
    // differ.
    EXPECT_EQ(EXTENSIONS.size(), EXPORT_ORDER.size());
}

TEST(ExpressRules, ProjectUrl) {
    struct Case {
        std::string id;
        bool valid;
    };
    // The id has to match from end to end: a leading space, a trailing slash and a query string
    // are refused, and so are an empty region and a letter beyond f. The last group takes exactly
    // twelve digits, so eleven and thirteen both fail.
    const Case cases[] = {
        {ID, true},
        {"urn:aaid:sc:EU:0123abcd-4567-89ef-abcd-0123456789ab", true},
        {"urn:aaid:sc:VA6C2:0123abcd-4567-89ef-abcd-0123456789ab", false},  // digit in region
        {"urn:aaid:sc:US:0123abcd-4567-89ef-abcd-0123456789a", false},      // 35
        {"urn:aaid:sc:US:0123abcd-4567-89ef-abcd-0123456789abc", false},    // 37
        {"urn:aaid:sc::0123abcd-4567-89ef-abcd-0123456789ab", false},
        {"urn:aaid:sc:US:0123abcd-4567-89ef-abcd-0123456789ag", false},
        {" " + ID, false},
        {ID + "/", false},
        {"urn:aaid:sc:US:0123abcd-4567-89ef-abcd-0123456789ab?x=1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.valid) {
            EXPECT_EQ(project_url(c.id), "https://new.express.adobe.com/id/" + c.id);
        } else {
            // Had project_url accepted the id, the message would be "" and the comparison would
            // fail, so a missing throw is caught too.
            EXPECT_EQ(validation_message([&] { project_url(c.id); }), "Invalid Adobe project ID.");
        }
    }
}

TEST(ExpressRules, ProjectFolder) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // The suffix is two underscores and eight characters of the id, which leaves 95 - 10 = 85
    // characters for the name. In the third row the cut at 85 keeps 84 letters and the dot; the
    // dot is dropped, so 84 remain. In the fourth the cut keeps 80 letters and five dots and
    // spaces, which all go. In the second, the question mark becomes an underscore of its own,
    // hence three in a row before the id.
    const Case cases[] = {
        {"Flyer", "Flyer__456789ab"},
        {"Sale: 50% off?", "Sale_ 50% off___456789ab"},
        {repeat("a", 84) + ". tail", repeat("a", 84) + "__456789ab"},  // cut leaves a dot
        {repeat("a", 80) + " . .  rest", repeat("a", 80) + "__456789ab"},
        {repeat("ü", 200), repeat("ü", 85) + "__456789ab"},
        {"   ", "untitled__456789ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = project_folder(Json{{"id", ID}, {"name", c.name}});
        EXPECT_EQ(folder, c.expected);
        // The limit counts characters, not bytes: the row of ü reaches 85 + 10 = 95 characters,
        // although they take 180 bytes.
        EXPECT_LE(utf8_length(folder), 95u);
    }
}

TEST(ExpressRules, FormatPatternsMatchOptionLabels) {
    struct Case {
        std::string kind, label;
        bool matches;
    };
    // A label has to match from its start, whatever its case, and the matched word has to end
    // there: "PNGs" and " PNG" fail while "psd (editable layers)" passes. PDF needs the word
    // "Standard" as well, so that "PDF Print" isn't chosen. PowerPoint may follow "Microsoft" but
    // not other words. A kind without a pattern, such as jpg, doesn't match even its own name.
    const Case cases[] = {
        {"psd", "PSD", true},
        {"psd", "psd (editable layers)", true},
        {"psd", "Photoshop PSD", false},
        {"png", "PNG", true},
        {"png", "PNGs", false},
        {"png", "PNGé", false},  // Unicode letters are word characters too
        {"png", " PNG", false},
        {"pdf", "PDF Standard", true},
        {"pdf", "pdf standard (recommended)", true},
        {"pdf", "PDF Print", false},
        {"pdf", "PDF", false},
        {"mp4", "MP4 video", true},
        {"pptx", "PPTX", true},
        {"pptx", "PowerPoint", true},
        {"pptx", "Microsoft PowerPoint (.pptx)", true},
        {"pptx", "Export to PowerPoint", false},
        {"jpg", "JPG", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " / " + c.label);
        EXPECT_EQ(format_matches(c.kind, c.label), c.matches);
    }
}

TEST(ExpressRules, PlannedFormats) {
    struct Case {
        Json available;
        Json requested;
        std::vector<std::string> expected;
    };
    const Json all = {
        {"psd", "PSD"}, {"png", "PNG"}, {"pdf", "PDF Standard"}, {"mp4", "MP4"}, {"pptx", "PPTX"}};
    // A null request means the default choice, while an empty list means no formats at all. By
    // default pdf is left out where psd and png are available, and taken where neither is. A
    // request is cut down to what is available, unknown kinds are ignored, and the result follows
    // the fixed export order: asking for pdf, psd gives psd, pdf. The available formats may come
    // as an object keyed by kind or as a plain list.
    const Case cases[] = {
        {{{"pdf", "p"}, {"png", "p"}, {"psd", "p"}}, nullptr, {"psd", "png"}},
        {{{"pdf", "p"}, {"mp4", "m"}}, nullptr, {"mp4", "pdf"}},
        {all, nullptr, {"psd", "png", "mp4", "pptx"}},
        {all, Json::array({"pdf", "psd"}), {"psd", "pdf"}},
        {all, Json::array(), {}},
        {{{"png", "p"}}, Json::array({"pdf", "png", "gif"}), {"png"}},
        {Json::object(), nullptr, {}},
        {Json::array({"pptx", "pdf"}), nullptr, {"pptx", "pdf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available.dump() + " " + c.requested.dump());
        EXPECT_EQ(planned_formats(c.available, c.requested), c.expected);
    }
}

TEST(ExpressRules, ValidateHeader) {
    struct Case {
        std::string kind;
        std::string head;
        bool valid;
    };
    // Literals with a zero byte need their length spelled out; without the 6, "8BPS\0\1" would end
    // after four characters and lose its version bytes. For mp4 the first four bytes may be
    // anything, "ftyp" must follow, and at least twelve bytes are needed, so "ABCDftypmp4" with
    // eleven is refused. The pdf header includes the dash. A kind with no rule is refused even
    // when its bytes fit its name, as the gif row shows.
    const Case cases[] = {
        {"psd", std::string("8BPS\0\1", 6), true},
        {"psd", std::string("8BPS\0\2", 6), false},  // large document
        {"png", PNG, true},
        {"png", PNG.substr(0, 7), false},
        {"pdf", "%PDF-1.4", true},
        {"pdf", "%PDF", false},
        {"mp4", std::string("\0\0\0\x18", 4) + "ftypisom", true},
        {"mp4", "ABCDftypmp42", true},
        {"mp4", "ABCDftypmp4", false},  // 11 bytes
        {"mp4", "ABCDmoovmp42", false},
        {"pptx", "PK\3\4rest", true},
        {"pptx", "PK\5\6", false},
        {"gif", "GIF89a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string message = validation_message([&] { validate_header(c.head, c.kind); });
        if (c.valid) {
            EXPECT_EQ(message, "");
        } else {
            // The message names the kind in capitals, so "gif" is expected as "GIF".
            std::string kind = c.kind;
            for (char& ch : kind)
                ch = static_cast<char>(std::toupper(ch));
            EXPECT_EQ(message, "The downloaded bytes are not a valid " + kind + " file header.");
        }
    }
}

class ExpressFiles : public ::testing::Test {
protected:
    // Has to be declared before base, because members are initialised in order of declaration and
    // base copies its path.
    TempFolder temp_{"express"};
    fs::path base = temp_.path;

    // Members ending in "/" are directories.
    fs::path archive(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& members) {
        const fs::path path = base / name;
        int error = 0;
        zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        EXPECT_NE(zip, nullptr);
        for (const auto& [member, bytes] : members) {
            if (member.ends_with('/')) {
                EXPECT_GE(zip_dir_add(zip, member.c_str(), ZIP_FL_ENC_UTF_8), 0);
                continue;
            }
            // libzip reads the buffer only when zip_close writes the archive, so the bytes must
            // live until then; they belong to the caller's members. The final 0 tells libzip not
            // to free them.
            zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
            EXPECT_GE(zip_file_add(zip, member.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
        }
        EXPECT_EQ(zip_close(zip), 0);
        return path;
    }
    fs::path file(const std::string& name, std::string_view bytes) {
        write_text_file(base / name, bytes);
        return base / name;
    }
};

TEST_F(ExpressFiles, ValidateExport) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0";
    struct Case {
        fs::path path;
        std::string kind;
        std::string error;  // "" when valid
    };
    // Building the table also writes the files. In an archive, entries of other types are ignored
    // and extensions match in any case, but at least one page of the requested type must be there,
    // and a directory named "x.png/" doesn't count as one. A good first page doesn't excuse a bad
    // second one. For a single file the extension is judged before the bytes: photo.jpg is refused
    // for its name, not for its header.
    const Case cases[] = {
        {archive("pages.zip", {{"page-1.png", PNG}, {"page-2.png", PNG}}), "png", ""},
        {archive("nested.ZIP", {{"pages/", ""}, {"pages/p1.PNG", PNG}, {"notes.txt", "x"}}), "png",
         ""},
        {archive("dirs.zip", {{"pages/", ""}, {"pages/more/", ""}}), "png",
         "Export archive contains no .png pages."},
        {archive("jpgs.zip", {{"page-1.jpg", jpeg}, {"page-2.jpg", jpeg}}), "png",
         "Export archive contains no .png pages."},
        {archive("folder-named.zip", {{"x.png/", ""}, {"x.png/a.jpg", jpeg}}), "png",
         "Export archive contains no .png pages."},
        {archive("one-bad.zip", {{"page-1.png", PNG}, {"page-2.png", jpeg}}), "png",
         "The downloaded bytes are not a valid PNG file header."},
        {archive("slides.zip", {{"s1.pdf", "%PDF-1.7"}}), "pdf", ""},
        {file("photo.jpg", jpeg), "png", "Adobe returned .jpg for the requested PNG export."},
        {file("photo", PNG), "png", "Adobe returned no extension for the requested PNG export."},
        {file("photo.PNG", PNG), "png", ""},
        {file("fake.png", jpeg), "png", "The downloaded bytes are not a valid PNG file header."},
        {file("clip.mp4", "ABCDftypmp42" + repeat("\0", 100)), "mp4", ""},
        {file("short.mp4", "ABCDftypmp4"), "mp4",
         "The downloaded bytes are not a valid MP4 file header."},
        {file("deck.pptx", "PK\3\4" + repeat("z", 10)), "pptx", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        EXPECT_EQ(validation_message([&] { validate_export(c.path, c.kind); }), c.error);
    }
}

TEST_F(ExpressFiles, CorruptArchiveFailsWithTheReadersError) {
    const fs::path broken = file("broken.zip", "this is not an archive at all");
    // Handlers are tried in order, so a ValidationError is reported as a failure here even if it
    // is a std::runtime_error too. Damage to the archive itself must not look like a page with a
    // wrong header.
    try {
        validate_export(broken, "png");
        ADD_FAILURE() << "accepted";
    } catch (const ValidationError&) {
        ADD_FAILURE() << "the reader's own error was expected";
    } catch (const std::runtime_error& error) {
        EXPECT_STRNE(error.what(), "");
    }
}

// The url is a dummy that must not reach the queue, where the address is built from the id
// instead.
Json express_item(const std::string& id, const std::string& name, Json folders) {
    return {{"id", id},
            {"name", name},
            {"type", "Adobe Express"},
            {"modified", ""},
            {"modified_iso", ""},
            {"folder", false},
            {"downloadable", false},
            {"offset", 0},
            {"url", "https://x"},
            {"folders", std::move(folders)}};
}

TEST_F(ExpressFiles, MakeQueueBuildsOnceAndKeepsIt) {
    const std::string id2 = "urn:aaid:sc:EU:ffffffff-ffff-ffff-ffff-fffffff00002";
    Json source = {{"version", 1}, {"snapshot", "abc"}, {"files", Json::array()}};
    // Same id as the Flyer below, but in "files". The queue is made from "unsupported" alone, so
    // the name "In files" must not appear in it.
    source["files"].push_back(express_item(ID, "In files", Json::array()));
    // This row has another type, so it is skipped before its id is looked at; otherwise the
    // malformed id would make the whole call throw.
    Json other = express_item("not-an-express-id", "Photo", Json::array());
    other["type"] = "PNG";
    Json no_folders = express_item(id2, "Deck ✓", nullptr);  // "folders": null
    // Of two rows with the same id the first wins, so "Flyer" stays and "Duplicate" is dropped.
    // Four rows become two projects.
    source["unsupported"] = {express_item(ID, "Flyer", {"Kunden", "2024"}), other,
                             express_item(ID, "Duplicate", Json::array()), no_folders};
    write_text_file(base / "queue.json", dump_state(source));

    const Json queue = make_queue(base / "queue.json", base / "express");
    // The file name is worked out here by hand, without express_queue_path, so that a change in
    // naming shows up. Queues stored under earlier names would no longer be found.
    const std::string hash = sha256_hex(path_text(base / "queue.json")).substr(0, 16);
    const fs::path stored =
        base / "express" / ".adobe-backup" / ("express-queue-" + hash + ".json");
    ASSERT_TRUE(fs::exists(stored));
    EXPECT_FALSE(fs::exists(temp_sibling(stored)));
    EXPECT_EQ(read_text_file(stored), dump_state(queue));
    EXPECT_EQ(dump_state(queue),
              dump_state(Json{{"version", 1},
                              {"snapshot", "express-abc"},
                              {"source", path_text(base / "queue.json")},
                              {"projects",
                               {{{"id", ID},
                                 {"name", "Flyer"},
                                 {"url", "https://new.express.adobe.com/id/" + ID},
                                 {"folder", "Flyer__456789ab"},
                                 {"original_folders", {"Kunden", "2024"}}},
                                {{"id", id2},
                                 {"name", "Deck ✓"},
                                 {"url", "https://new.express.adobe.com/id/" + id2},
                                 {"folder", "Deck ✓__fff00002"},
                                 {"original_folders", Json::array()}}}},
                              {"express_formats", nullptr}}));

    // The source changes; the stored queue stays what it was, also through another spelling
    // of the same source path.
    source["snapshot"] = "changed";
    source["unsupported"] = Json::array();
    write_text_file(base / "queue.json", dump_state(source));
    // On POSIX the path "sub/../queue.json" can only be resolved if the folder "sub" exists.
    fs::create_directories(base / "sub");
    EXPECT_EQ(make_queue(base / "sub" / ".." / "queue.json", base / "express"), queue);

    // Another source document (a saved selection) gets its own queue and formats.
    source["snapshot"] = "abc-selection-1";
    source["express_formats"] = {"png", "pdf"};
    write_text_file(base / "selection.json", dump_state(source));
    const Json selection = make_queue(base / "selection.json", base / "express");
    EXPECT_EQ(selection["snapshot"], "express-abc-selection-1");
    EXPECT_EQ(selection["express_formats"], Json({"png", "pdf"}));
    // The list of unsupported items was emptied above, so this source yields a queue without
    // projects, and that isn't an error.
    EXPECT_EQ(selection["projects"], Json::array());
    EXPECT_TRUE(fs::exists(express_queue_path(base / "selection.json", base / "express")));
}

TEST_F(ExpressFiles, AStoredQueueEditedBeyondUseIsRefusedWithWhatToDo) {
    Json source = {{"version", 1}, {"snapshot", "abc"}};
    source["unsupported"] = {express_item(ID, "Flyer", Json::array())};
    write_text_file(base / "queue.json", dump_state(source));
    const Json queue = make_queue(base / "queue.json", base / "express");
    const fs::path stored = express_queue_path(base / "queue.json", base / "express");

    // Each call edits a fresh copy, so every row has exactly one member wrong and the good queue
    // stays whole for the next.
    const auto without = [&queue](const char* key) {
        Json edited = queue;
        edited["projects"][0].erase(key);
        return edited;
    };
    Json numbered_folder = queue;
    numbered_folder["projects"][0]["folder"] = 7;
    Json numbered_project = queue;
    numbered_project["projects"] = {5};
    Json no_projects = queue;
    no_projects.erase("projects");
    Json projects_text = queue;
    projects_text["projects"] = "all";
    Json no_snapshot = queue;
    no_snapshot.erase("snapshot");
    const std::pair<const char*, Json> cases[] = {
        {"a list", Json::array({1})},
        {"no snapshot", no_snapshot},
        {"no projects", no_projects},
        {"projects as text", projects_text},
        {"a project as a number", numbered_project},
        {"no url", without("url")},
        {"no id", without("id")},
        {"a folder as a number", numbered_folder},
    };
    for (const auto& [label, edited] : cases) {
        SCOPED_TRACE(label);
        write_text_file(stored, dump_state(edited));
        try {
            make_queue(base / "queue.json", base / "express");
            ADD_FAILURE() << "an unusable queue was taken";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            // Start and end of the message are fixed, since they tell the user which file to move
            // and what will happen; the reason in between may vary with the damage.
            EXPECT_TRUE(message.starts_with("The document " + path_text(stored) + " has "))
                << message;
            EXPECT_TRUE(message.ends_with(" Move it away, and the queue is made again from " +
                                          path_text(base / "queue.json") +
                                          "; exports already saved are kept."))
                << message;
        }
    }
    // Members the phase does not read may be anything.
    Json extra = queue;
    extra["note"] = {1, 2};
    extra["projects"][0]["original_folders"] = "edited";
    write_text_file(stored, dump_state(extra));
    // The edited document comes back as it stands, with its additions, rather than being rebuilt
    // from the source.
    EXPECT_EQ(make_queue(base / "queue.json", base / "express"), extra);
}

TEST_F(ExpressFiles, MakeQueueRefusesBadSourcesBeforeWriting) {
    struct Case {
        std::string label;
        Json source;
        bool validation;
    };
    Json missing_name = express_item(ID, "x", Json::array());
    missing_name.erase("name");
    Json missing_type = express_item(ID, "x", Json::array());
    missing_type.erase("type");
    // The appended 0 gives the last group thirteen digits, which is the one ValidationError here.
    // A row without a type is an error, not a row of some other type to be skipped.
    const Case cases[] = {
        {"bad id",
         {{"snapshot", "s"}, {"unsupported", {express_item(ID + "0", "x", Json::array())}}},
         true},
        {"missing name", {{"snapshot", "s"}, {"unsupported", {missing_name}}}, false},
        {"missing type", {{"snapshot", "s"}, {"unsupported", {missing_type}}}, false},
        {"missing snapshot", {{"unsupported", Json::array()}}, false},
        {"missing unsupported", {{"snapshot", "s"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path source = file(random_hex8() + ".json", dump_state(c.source));
        if (c.validation) {
            EXPECT_EQ(validation_message([&] { make_queue(source, base / "express"); }),
                      "Invalid Adobe project ID.");
        } else {
            EXPECT_THROW(make_queue(source, base / "express"), std::runtime_error);
        }
        // Checked after each refusal: the source has to be read and judged in full before the
        // backup folder is made, or a half-built queue could be stored and then kept.
        EXPECT_FALSE(fs::exists(base / "express" / ".adobe-backup"));
    }
    const fs::path broken = file("broken.json", "{\"snapshot\": ");
    EXPECT_THROW(make_queue(broken, base / "express"), std::runtime_error);
    // Stricter than the check in the loop, and it covers the loop too: none of the refused sources
    // may have created even the export folder.
    EXPECT_FALSE(fs::exists(base / "express"));
}

}  // namespace
}  // namespace kestrabel
