/*
 * Checks the reports written for an inventory document: a CSV file list, CSV folder counts, a JSON
 * summary and an HTML page. Small builders make the inventory JSON, and a fixture has it written
 * into a temporary folder with a fixed clock. The tests then read the files back and compare raw
 * bytes, parsed JSON, split CSV rows or a node tree built by the HTML reader below. That reader
 * reports test failures itself when tags don't balance or an ampersand is not escaped, so each
 * page that is parsed is also checked for form. Later tests cover file permissions, replaced
 * reports, links planted in the destination and packed item lists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automation/inventory.h"
#include "common/atomic_file.h"
#include "common/csv.h"
#include "common/errors.h"
#include "common/uuid.h"
#include "reports/inventory_reports.h"
#include "temp_folder.h"
#include "zone_guard.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

// ---- A small HTML reader: enough for the page this writer produces ----------------------

struct Node {
    // The root returned by parse_html has an empty tag too, so text_of on the root gives its own
    // empty text and not that of its children.
    std::string tag;  // empty for text
    std::map<std::string, std::string> attributes;
    std::vector<Node> children;
    // Set for text nodes and, as raw CSS, for a style element. text_of does not return the CSS,
    // because a style node has a tag and no children.
    std::string text;
};

// Makes one pass from left to right and does not look at its own output again, so "&amp;lt;"
// becomes "&lt;" and not "<".
std::string unescape(const std::string& text) {
    static const std::pair<const char*, const char*> ENTITIES[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, plain] : ENTITIES) {
                if (text.compare(i, std::string(entity).size(), entity) == 0) {
                    out += plain;
                    i += std::string(entity).size();
                    replaced = true;
                    break;
                }
            }
            // The failure does not stop the loop: the ampersand is then copied like a plain
            // character, so the index still moves on.
            if (!replaced) ADD_FAILURE() << "unescaped ampersand in: " << text;
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Keeps a stack of the open elements and adds each new node to the children of the top one. It
// expects the narrow form the page uses: attributes as name="value" with one space before each,
// and a closing tag for each element except meta and br.
Node parse_html(const std::string& html) {
    Node root;
    // These pointers lead into children vectors that may grow. They stay valid because only the
    // top element's children grow, and no child of the top element is on the stack at that moment.
    std::vector<Node*> open{&root};
    size_t pos = 0;
    while (pos < html.size()) {
        if (html.compare(pos, 2, "<!") == 0) {
            pos = html.find('>', pos) + 1;
        } else if (html.compare(pos, 2, "</") == 0) {
            const size_t end = html.find('>', pos);
            const std::string name = html.substr(pos + 2, end - pos - 2);
            EXPECT_EQ(open.back()->tag, name) << "mismatched closing tag";
            // The root is never popped, so open.back() stays valid even after a surplus closing
            // tag.
            if (open.size() > 1) open.pop_back();
            pos = end + 1;
        } else if (html[pos] == '<') {
            const size_t end = html.find('>', pos);
            const std::string inside = html.substr(pos + 1, end - pos - 1);
            Node element;
            // The cursor stands on the space before an attribute. For a href="x" it starts at 1,
            // equals is 6, the name is the four characters from 2, the value starts at 8 and ends
            // at the quote at 9, and the cursor becomes 10, the end of the tag.
            size_t cursor = inside.find(' ');
            element.tag = inside.substr(0, cursor);
            while (cursor != std::string::npos && cursor < inside.size()) {
                const size_t equals = inside.find('=', cursor);
                if (equals == std::string::npos) break;
                const std::string name = inside.substr(cursor + 1, equals - cursor - 1);
                const size_t close = inside.find('"', equals + 2);
                // The closing quote is looked for before unescaping; a quote inside the value is
                // still &quot; at that point and can't end it early.
                element.attributes[name] = unescape(inside.substr(equals + 2, close - equals - 2));
                cursor = close + 1;
            }
            pos = end + 1;
            // This stores a copy, so later changes must go to children.back() and not to element.
            open.back()->children.push_back(element);
            // CSS is taken as it stands up to its closing tag and is not unescaped. The 8 is the
            // length of "</style>", which is skipped here because the element was not put on the
            // stack.
            if (element.tag == "style") {
                const size_t stop = html.find("</style>", pos);
                open.back()->children.back().text = html.substr(pos, stop - pos);
                pos = stop + 8;
            } else if (element.tag != "meta" && element.tag != "br") {
                open.push_back(&open.back()->children.back());
            }
        } else {
            // Without another '<', next is npos: the substring then takes the rest of the page and
            // the loop ends.
            const size_t next = html.find('<', pos);
            Node text;
            text.text = unescape(html.substr(pos, next - pos));
            open.back()->children.push_back(text);
            pos = next;
        }
    }
    // Only the root may be left once the input is used up.
    EXPECT_EQ(open.size(), 1u) << "unclosed elements";
    return root;
}

std::string class_of(const Node& node) {
    auto found = node.attributes.find("class");
    return found == node.attributes.end() ? "" : found->second;
}

// Goes depth first, so the matches come in document order with a parent ahead of its descendants.
// The node passed in is not tested itself.
void find_all(const Node& node, const std::string& tag, std::vector<const Node*>& out) {
    for (const auto& child : node.children) {
        if (child.tag == tag) out.push_back(&child);
        find_all(child, tag, out);
    }
}

// The pointers lead into the tree passed in, which must outlive the result. Callers therefore keep
// the parsed page in a variable and don't pass a temporary.
std::vector<const Node*> all(const Node& node, const std::string& tag) {
    std::vector<const Node*> out;
    find_all(node, tag, out);
    return out;
}

// Text of a subtree with line breaks as "\n" and surrounding line feeds dropped.
std::string text_of(const Node& node) {
    if (node.tag.empty()) {
        std::string text = node.text;
        // One line feed at the end of each text node goes before the pieces are joined, so a
        // newline written in front of a tag does not show, while those made from br elements stay.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    if (node.tag == "br") return "\n";
    std::string out;
    for (const auto& child : node.children)
        out += text_of(child);
    return out;
}

// Rows of the table that follows the h2 with this heading, header row first.
std::vector<std::vector<std::string>> table_after(const Node& main, const std::string& heading) {
    // Once set, this stays set, so the result is the first table among the later children, even if
    // another heading stands between. Only direct children of main are looked at.
    bool found = false;
    for (const auto& child : main.children) {
        if (child.tag == "h2" && text_of(child) == heading) found = true;
        if (found && child.tag == "table") {
            std::vector<std::vector<std::string>> rows;
            for (const Node* row : all(child, "tr")) {
                std::vector<std::string> cells;
                for (const auto& cell : row->children) {
                    // Text between the cells, such as a line feed, is left out so that it doesn't
                    // count as a column. Both th and td elements are taken.
                    if (!cell.tag.empty()) cells.push_back(text_of(cell));
                }
                rows.push_back(cells);
            }
            return rows;
        }
    }
    // The empty result lets the test go on; a caller that indexes into the rows has to assert
    // their number first.
    ADD_FAILURE() << "no table after " << heading;
    return {};
}

// Selector to declarations, the print rules prefixed with "print ".
std::map<std::string, std::string> style_rules(const std::string& css) {
    // Selectors are compared and stored as written, without trimming, so this fits CSS that has no
    // spaces or line breaks around its braces. A selector that occurs twice keeps its last
    // declarations.
    std::map<std::string, std::string> rules;
    std::string prefix;
    size_t pos = 0;
    while (pos < css.size()) {
        const size_t open = css.find('{', pos);
        if (open == std::string::npos) break;
        const std::string selector = css.substr(pos, open - pos);
        // The media block is not a rule itself: its brace is stepped over and the rules inside are
        // read by the same loop. From "@media print{main{padding:0}}" comes the single key "print
        // main".
        if (selector == "@media print") {
            prefix = "print ";
            pos = open + 1;
            continue;
        }
        const size_t close = css.find('}', open);
        rules[prefix + selector] = css.substr(open + 1, close - open - 1);
        pos = close + 1;
        // A second closing brace right after a rule ends the media block, so the selectors after
        // it get no prefix.
        if (pos < css.size() && css[pos] == '}') {
            prefix.clear();
            ++pos;
        }
    }
    return rules;
}

// ---- Fixtures ----------------------------------------------------------------------------

Json item(std::string id, std::string name, std::string type, Json folders = Json::array(),
          std::string modified = "", std::string iso = "", std::string url = "") {
    // With the defaults an item lies at the top level, has no date and shows "Unknown" as its
    // modified date in the file list. An empty type leaves the category to be found from the file
    // name.
    return Json{{"id", std::move(id)},
                {"name", std::move(name)},
                {"type", std::move(type)},
                {"modified", std::move(modified)},
                {"modified_iso", std::move(iso)},
                {"folder", false},
                {"downloadable", true},
                {"offset", 0},
                {"url", std::move(url)},
                {"folders", std::move(folders)}};
}

// A folder entry as used in the completed, pending and scan_errors lists. An empty path stands for
// the starting folder. The entry has no "error" member, and its name is the same each time because
// the tests that use it look at the path.
Json node(Json folders) {
    return Json{{"id", "n"}, {"name", "n"}, {"folders", std::move(folders)}, {"url", "u"}};
}

// The base case is a finished scan without failures, in which just the starting folder was
// completed. Tests change a single member of it to reach the state they need.
Json inventory(Json files, Json unsupported = Json::array()) {
    return Json{{"version", 1},
                {"snapshot", "0123456789abcdef0123456789abcdef"},
                {"created", "2024-06-10 14:00:00"},
                {"root_url", "https://assets.adobe.com/files?a=1&b=2"},
                {"files", std::move(files)},
                {"unsupported", std::move(unsupported)},
                {"scan_errors", Json::array()},
                {"scan_scope",
                 {{"label", "All file types visible in the starting folder and its subfolders"},
                  {"mode", "all-types"},
                  {"category", "All types"}}},
                {"scan_state",
                 {{"version", 2},
                  {"recursive", true},
                  {"finished", true},
                  {"pending", Json::array()},
                  {"completed", Json::array({node(Json::array())})}}},
                {"scan_incomplete", false}};
}

// googletest builds a new fixture for each test, so tests share no report folder and can run in
// any order.
class Reports : public ::testing::Test {
protected:
    // Must stay ahead of root_, which is initialised from its path; members are built in the order
    // they are declared.
    TempFolder temp_{"reports"};
    fs::path root_ = temp_.path;

    // Null options stand for a selection that was not made, which is different from an empty
    // options object. The reviewed flag says whether the user has gone through the selection.
    fs::path write(const Json& data, const Json& options = nullptr, bool reviewed = false) {
        return write_reports(root_, data, options, reviewed, NOW);
    }

    // Returns a copy of the main element, since the pointers in mains lead into document, which
    // ends with this call. Without a main element the test fails but gets an empty node to work
    // with.
    Node page(const fs::path& folder) {
        const Node document = parse_html(read_text_file(folder / "summary.html"));
        const auto mains = all(document, "main");
        EXPECT_EQ(mains.size(), 1u);
        return mains.empty() ? Node{} : *mains.front();
    }

    // 12 June 2024 09:30:00 UTC.
    const SystemTime NOW = SystemTime{std::chrono::seconds(1718184600)};
    // The page prints the report time without a zone. The expected "2024-06-12T09:30:00" is NOW
    // read as UTC, so the result must not depend on the machine's own setting.
    ZoneGuard zone_{"UTC0"};
};

// Splits at each comma and does not know about quotes, so it fits only data whose cells need none.
// Each row, the last one included, has to end with a carriage return and line feed.
std::vector<std::vector<std::string>> csv_cells(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    // Skips the three bytes of the byte order mark, which would otherwise become part of the first
    // heading.
    size_t pos = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        std::vector<std::string> cells;
        std::string line = text.substr(pos, end - pos);
        size_t start = 0;
        for (size_t comma; (comma = line.find(',', start)) != std::string::npos;
             start = comma + 1) {
            cells.push_back(line.substr(start, comma - start));
        }
        // The rest after the last comma is a cell too, even when empty: "a," gives two cells.
        cells.push_back(line.substr(start));
        rows.push_back(cells);
        pos = end + 2;
    }
    return rows;
}

// ---- Tests -------------------------------------------------------------------------------

TEST(ExcelCell, FormulaStartsGetAnApostrophe) {
    struct Case {
        Json value;
        std::string expected;
    };
    // Blanks before =, +, - or @ don't hide a formula, and the no-break and ideographic spaces
    // count as blanks. A leading tab, carriage return or line feed gets the apostrophe whatever
    // follows, but a plain space does not. Null becomes an empty cell, and the number -3 is
    // treated like the text "-3".
    const Case cases[] = {
        {"=1+1", "'=1+1"},
        {"+x", "'+x"},
        {"-5", "'-5"},
        {"@sum", "'@sum"},
        {"   =x", "'   =x"},
        {"\u00a0\u3000@x", "'\u00a0\u3000@x"},
        {"\tplain", "'\tplain"},
        {"\rplain", "'\rplain"},
        {"\nplain", "'\nplain"},
        {" plain", " plain"},
        {"a=b", "a=b"},
        {"", ""},
        {nullptr, ""},
        {42, "42"},
        {-3, "'-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(excel_cell(c.value), c.expected);
    }
}

TEST(ReportName, KeepsSafeCharactersAndCutsAtOneHundred) {
    EXPECT_EQ(report_name("ab:cd/ef\\g h"), "ab_cd_ef_g_h");
    EXPECT_EQ(report_name("x-selection-y_1"), "x-selection-y_1");
    // The umlaut takes two bytes in UTF-8 but gives one underscore, so replacement works on whole
    // characters.
    EXPECT_EQ(report_name("Entwürfe"), "Entw_rfe");
    EXPECT_EQ(report_name(std::string(150, 'a')), std::string(100, 'a'));
    // The input has 101 characters. The cut at 100 keeps the first accented letter as one
    // underscore and drops the second, without splitting a character into bytes.
    EXPECT_EQ(report_name(std::string(99, 'a') + "éé"), std::string(99, 'a') + "_");
    EXPECT_EQ(report_name(""), "unknown-snapshot");
}

TEST_F(Reports, InventoryCsvBytes) {
    // The items cover a formula name, a date with a comma, a name with quotes, an ISO date that
    // wins over "Today", and a category taken from the .pdf ending when the type is empty.
    const Json data = inventory(
        Json::array({item("f1", "=cmd", "PNG", Json::array(), "Mar 5, 2024", "", "https://x/a"),
                     item("f2", "Report, \"final\".pdf", "", {"Clients", "2024"}, "Today",
                          "2024-03-05T10:00:00Z", "u2"),
                     item("f3", "Deck", "Adobe Express", Json::array(), "", "", "")}),
        Json::array({item("p1", "Poster", "Adobe Express", {"Clients", "2024"}, "", "", "u3"),
                     item("o1", "-notes", "Link", {"=x"}, "\u2066Yesterday\u2069", "", "u4")}));
    const fs::path folder = write(data);
    EXPECT_EQ(folder, root_ / "Inventory Reports" / "0123456789abcdef0123456789abcdef");
    // Files come first and unsupported items after them, each in document order. The byte order
    // mark needs a string literal of its own, since a hex escape runs on over hex digits: joined
    // to "File name", \xBF would take the F as well.
    EXPECT_EQ(read_text_file(folder / "inventory.csv"),
              "\xEF\xBB\xBF"
              "File name,Cloud folder,Adobe file type,Category,Modified (as reported by Adobe),"
              "Matches download criteria,Exclusion reason,Required workflow,Adobe asset ID,"
              "Cloud folder URL\r\n"
              "'=cmd,(Top level),PNG,PNG,\"Mar 5, 2024\",Not evaluated,,Regular download,f1,"
              "https://x/a\r\n"
              "\"Report, \"\"final\"\".pdf\",Clients/2024,,PDF,2024-03-05T10:00:00Z,Not evaluated,,"
              "Regular download,f2,u2\r\n"
              "Deck,(Top level),Adobe Express,Adobe Express projects,Unknown,Not evaluated,,"
              "Express export required,f3,\r\n"
              "Poster,Clients/2024,Adobe Express,Adobe Express projects,Unknown,Not evaluated,,"
              "Express export required,p1,u3\r\n"
              "'-notes,'=x,Link,Other / unsupported,\u2066Yesterday\u2069,Not evaluated,,"
              "Unsupported / separate handling,o1,u4\r\n");
}

// The file list's cells follow the rule of every CSV the program writes, wherever in a long
// text the character that needs quotes stands, and whatever the text starts with.
TEST_F(Reports, FileListCellsFollowTheCsvRule) {
    // These reach different starts of a cell: plain text, accented letters, each formula sign,
    // blanks, an empty name and a control character.
    std::vector<std::string> names = {"plain name.png",
                                      "Caf\u00e9 \u00fcber.png",
                                      "\u00e9migr\u00e9.png",
                                      "\u00a0=x.png",
                                      "=1+1",
                                      "-x",
                                      "@y",
                                      "+z",
                                      " space",
                                      "\ttab",
                                      "",
                                      "\x7f"};
    // Puts each special character at each of the 20 places in a run of 19 letters, the last being
    // after the final letter. That adds 80 names to the 12 above, so a search that goes through
    // the text in blocks is tested at its borders.
    for (const char special : {',', '"', '\r', '\n'}) {
        for (size_t at = 0; at < 20; ++at) {
            std::string name(19, 'n');
            name.insert(at, 1, special);
            names.push_back(name);
        }
    }
    Json files = Json::array();
    std::string expected = "\xEF\xBB\xBF";
    expected +=
        csv_row({"File name", "Cloud folder", "Adobe file type", "Category",
                 "Modified (as reported by Adobe)", "Matches download criteria", "Exclusion reason",
                 "Required workflow", "Adobe asset ID", "Cloud folder URL"});
    // The expected rows come from csv_row itself, so the test holds the two writers together and
    // doesn't repeat the quoting rule. The index keeps the ids distinct.
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string id = "id" + std::to_string(i);
        files.push_back(item(id, names[i], "PNG"));
        expected += csv_row({names[i], "(Top level)", "PNG", "PNG", "Unknown", "Not evaluated", "",
                             "Regular download", id, ""});
    }
    EXPECT_EQ(read_text_file(write(inventory(files)) / "inventory.csv"), expected);
}

TEST_F(Reports, MatchesAndExclusionReasons) {
    // One item for each outcome. The second fails on both type and folder, and its expected reason
    // shows that the type is reported first.
    const Json data = inventory(Json::array({
        item("kept", "a.png", "PNG", {"In"}, "Today"),
        item("type-and-folder", "b.jpg", "JPEG", {"Out"}, "Today"),
        item("folder", "c.png", "PNG", {"Out"}, "Today"),
        item("skipped", "d.png", "PNG", {"In"}, "Today"),
        item("old", "e.png", "PNG", {"In"}, "2020-01-01"),
    }));
    const Json options = {
        {"months", 3}, {"types", {"png"}}, {"folders", {"In"}}, {"excluded_ids", {"skipped"}}};
    const fs::path folder = write(data, options, true);
    const auto rows = csv_cells(read_text_file(folder / "inventory.csv"));
    // Stops the test before rows are indexed below; five items and the header make six.
    ASSERT_EQ(rows.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Yes", ""},
        {"No", "Source file type excluded"},
        {"No", "Folder excluded"},
        {"No", "Individually skipped"},
        {"No", "Outside date range or uncertain date excluded"},
    };
    // Row 0 is the header, so item i is in row i + 1. Columns 5 and 6 hold the match and the
    // reason, and column 8 the asset ID that names the case in a failure.
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(rows[i + 1][8]);
        EXPECT_EQ(rows[i + 1][5], expected[i].first);
        EXPECT_EQ(rows[i + 1][6], expected[i].second);
    }
    EXPECT_EQ(parse_json(read_text_file(folder / "summary.json"))["matches"], 1);
}

TEST_F(Reports, FoldersCsvListsCompletedEmptyFoldersInCodeOrder) {
    Json data = inventory(Json::array({item("1", "a", "", {"b"}), item("2", "a", "", {"B"}),
                                       item("3", "a", "", {"Zeta", "x"}), item("4", "a", "", {"B"}),
                                       item("5", "a", "", {"=evil"})}),
                          Json::array({item("6", "a", "", Json::array())}));
    // Empty and Zeta hold no file directly and are listed with 0 because they were completed.
    // Zeta/x is not among the completed folders and is listed because of its file, which does not
    // count towards its parent Zeta.
    data["scan_state"]["completed"] =
        Json::array({node(Json::array()), node({"Empty"}), node({"B"}), node({"Zeta"})});
    const fs::path folder = write(data);
    // Names are ordered by character code: = (0x3D), then B (0x42), then Z (0x5A), then b (0x62).
    // An order that ignores case would put B and b together. The item in the unsupported list
    // counts too and gives the top level its 1.
    EXPECT_EQ(read_text_file(folder / "folders.csv"),
              "\xEF\xBB\xBF"
              "Cloud folder,Files inventoried\r\n"
              "(Top level),1\r\n'=evil,1\r\nB,2\r\nEmpty,0\r\nZeta,0\r\nZeta/x,1\r\nb,1\r\n");
    const auto table = table_after(page(folder), "Files by cloud folder");
    // The header and seven folders make eight rows. The page shows the same apostrophe before a
    // formula name as the CSV.
    ASSERT_EQ(table.size(), 8u);
    EXPECT_EQ(table[0], (std::vector<std::string>{"Folder", "Files"}));
    EXPECT_EQ(table[2], (std::vector<std::string>{"'=evil", "1"}));
    EXPECT_EQ(table[4], (std::vector<std::string>{"Empty", "0"}));
}

TEST_F(Reports, SummaryJsonKeysInOrder) {
    Json data = inventory(
        Json::array({item("1", "a.png", "", Json::array()), item("2", "b.psd", "", Json::array()),
                     item("3", "c.png", "", Json::array())}),
        Json::array({item("4", "P", "Adobe Express")}));
    // The colon and the umlaut become underscores in the folder name only; the summary keeps the
    // snapshot as it was given.
    data["snapshot"] = "snap:ü";
    // One failed and two pending folders are enough to make the inventory incomplete, although the
    // scan is marked finished and scan_incomplete is false.
    data["scan_errors"] = Json::array({node({"Broken"})});
    data["scan_state"]["pending"] = Json::array({node({"Later"}), node({"Later", "Too"})});
    const fs::path folder = write(data);
    EXPECT_EQ(folder.filename(), "snap__");
    const Json expected = {
        {"snapshot", "snap:ü"},
        {"scope", "All file types visible in the starting folder and its subfolders"},
        {"incomplete", true},
        {"files", 4},
        {"counts_by_type",
         {{"PNG", 2}, {"Photoshop (PSD / PSB)", 1}, {"Adobe Express projects", 1}}},
        {"matches", nullptr},
        {"failed_folders", 1},
        {"pending_folders", 2},
        {"selection_status", "Not reviewed"},
    };
    // Comparing the text and not parsed values makes the layout and key order that dump_state
    // produces part of the check.
    EXPECT_EQ(read_text_file(folder / "summary.json"), dump_state(expected));

    // These types cover all four items, so matches turns from null into 4. The reviewed flag
    // changes the status text only. Each write replaces the files of the one before, so each
    // result is read before the next call.
    const Json all_types = {{"types", Json::array({"png", "psd", "express"})}};
    const Json evaluated = parse_json(read_text_file(write(data, all_types) / "summary.json"));
    EXPECT_EQ(evaluated["matches"], 4);
    EXPECT_EQ(evaluated["selection_status"], "Criteria applied; folder/file review pending");
    const Json reviewed = parse_json(read_text_file(write(data, all_types, true) / "summary.json"));
    EXPECT_EQ(reviewed["selection_status"], "Reviewed selection");
}

TEST_F(Reports, CompletenessAndScope) {
    struct Case {
        const char* name;
        // Edits a fresh inventory for each case, so changes don't add up. The lambdas capture
        // nothing and therefore convert to plain function pointers.
        void (*change)(Json&);
        bool incomplete;
    };
    // An inventory counts as incomplete on any one sign: the flag, finished set to false, a failed
    // folder or a pending one. A member that is absent is no such sign, so older documents without
    // scan state or errors count as complete.
    const Case cases[] = {
        {"finished scan", [](Json&) {}, false},
        {"flagged incomplete", [](Json& d) { d["scan_incomplete"] = true; }, true},
        {"finished false", [](Json& d) { d["scan_state"]["finished"] = false; }, true},
        {"no finished member", [](Json& d) { d["scan_state"].erase("finished"); }, false},
        {"older document",
         [](Json& d) {
             d.erase("scan_state");
             d.erase("scan_errors");
         },
         false},
        {"failed folder", [](Json& d) { d["scan_errors"].push_back(node({"x"})); }, true},
        {"pending folder", [](Json& d) { d["scan_state"]["pending"].push_back(node({"x"})); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json data = inventory(Json::array());
        c.change(data);
        const fs::path folder = write(data);
        EXPECT_EQ(parse_json(read_text_file(folder / "summary.json"))["incomplete"], c.incomplete);
        const Node document = parse_html(read_text_file(folder / "summary.html"));
        const auto styles = all(document, "style");
        ASSERT_EQ(styles.size(), 1u);
        // The notice's background is the one declaration here that depends on completeness, red
        // for incomplete and green for complete.
        EXPECT_EQ(style_rules(styles.front()->text)[".notice"],
                  std::string("padding:16px;background:") + (c.incomplete ? "#ffe1dc" : "#e0f2e9") +
                      ";border-radius:8px");
    }
    Json older = inventory(Json::array());
    older["scan_scope"] = {{"category", "All types"}};
    older.erase("created");
    older.erase("root_url");
    // Kept in a variable because the paragraph pointers below lead into it.
    const Node main = page(write(older));
    const auto paragraphs = all(main, "p");
    ASSERT_GE(paragraphs.size(), 3u);
    EXPECT_EQ(text_of(*paragraphs[2]),
              "Scope: Scope not recorded by this older inventory; see starting URL below.\n"
              "Scan date: Unknown\nReport generated: 2024-06-12T09:30:00\nStarting URL: Unknown");
}

TEST_F(Reports, PageOfAPartialInventoryWithFailures) {
    Json files = Json::array();
    // These 1233 files, the Photoshop file and the Express project add up to 1235, enough to show
    // where the page groups thousands.
    for (int i = 0; i < 1233; ++i) {
        files.push_back(item("f" + std::to_string(i), "p.png", "PNG", Json::array(), "Today"));
    }
    // The name holds each of the five characters that the page has to escape, and the folder holds
    // markup of its own.
    files.push_back(item("psd", "<b>&'\".psd", "", {"A & <B>"}, "Today"));
    Json data = inventory(files, Json::array({item("x", "Poster", "Adobe Express")}));
    // The second failure has neither a message nor a folder path, so its row shows an empty
    // problem and falls back on the folder's name.
    data["scan_errors"] = Json::array(
        {Json{{"id", "e1"},
              {"name", "B"},
              {"folders", {"A", "<B>"}},
              {"url", "u"},
              {"error", "Said \"no\" & 'later'"}},
         Json{{"id", "e2"}, {"name", "Lonely"}, {"folders", Json::array()}, {"url", "u"}}});
    // Two pending folders and the two failures give the 4 on the card. The pending one with an
    // empty path is shown as the starting folder.
    data["scan_state"]["pending"] = Json::array({node(Json::array()), node({"Later"})});
    data["scan_state"]["finished"] = false;

    const fs::path folder = write(data, Json{{"months", 6}, {"types", {"psd", "png", "express"}}});
    const std::string html = read_text_file(folder / "summary.html");
    // These look at the raw page, because parsing would undo the escapes and hide how the text was
    // written.
    EXPECT_EQ(html.find("<B>"), std::string::npos);
    EXPECT_NE(html.find("A &amp; &lt;B&gt;"), std::string::npos);
    EXPECT_NE(html.find("https://assets.adobe.com/files?a=1&amp;b=2"), std::string::npos);
    EXPECT_NE(html.find("Said &quot;no&quot; &amp; &#x27;later&#x27;"), std::string::npos);

    const Node document = parse_html(html);
    const auto htmls = all(document, "html");
    ASSERT_EQ(htmls.size(), 1u);
    EXPECT_EQ(htmls.front()->attributes.at("lang"), "en");
    const auto metas = all(document, "meta");
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(metas[0]->attributes.at("charset"), "utf-8");
    EXPECT_EQ(metas[1]->attributes.at("content"), "width=device-width,initial-scale=1");
    EXPECT_EQ(text_of(*all(document, "title").front()), "Adobe inventory report");

    const Node main = page(folder);
    const auto paragraphs = all(main, "p");
    ASSERT_EQ(paragraphs.size(), 6u);
    EXPECT_EQ(text_of(*paragraphs[0]), "Quorvel · Kestrabel");
    EXPECT_EQ(text_of(*all(main, "h1").front()), "Your cloud file inventory");
    EXPECT_EQ(paragraphs[1]->attributes.at("class"), "notice");
    EXPECT_EQ(text_of(*paragraphs[1]),
              "PARTIAL INVENTORY — folders failed or scanning was interrupted");
    EXPECT_EQ(paragraphs[1]->children.front().tag, "strong");
    EXPECT_EQ(text_of(*paragraphs[2]),
              "Scope: All file types visible in the starting folder and its subfolders\n"
              "Scan date: 2024-06-10 14:00:00\nReport generated: 2024-06-12T09:30:00\n"
              "Starting URL: https://assets.adobe.com/files?a=1&b=2");

    std::vector<std::string> cards;
    for (const Node* div : all(main, "div")) {
        // The cards stand inside a wrapper that is also a div, so the class picks out the cards
        // themselves.
        if (class_of(*div) == "card") {
            ASSERT_EQ(div->children.size(), 2u);
            EXPECT_EQ(div->children[0].tag, "strong");
            cards.push_back(text_of(div->children[0]) + "|" + text_of(div->children[1]));
        }
    }
    // The total is written with a thousands separator, while the match count and the table of
    // types show plain digits.
    EXPECT_EQ(cards,
              (std::vector<std::string>{"1,235|Files inventoried", "1|Express projects",
                                        "1235|Match criteria", "4|Failed / pending folders"}));

    // The line feed at the end comes from a br with no message after it. With a rejected selection
    // the reason stands there.
    EXPECT_EQ(text_of(*paragraphs[3]),
              "Criteria applied; folder/file review pending. Last 6 months; source types: "
              "Photoshop (PSD / PSB), PNG, Adobe Express projects\n");
    EXPECT_EQ(text_of(*paragraphs[4]),
              "This is a scan inventory, not confirmation that files were downloaded. Counts "
              "include items excluded from your download choices. Adobe supplies modified dates, "
              "which may be rounded or unknown. Shared-with-you, deleted files, libraries and "
              "version history are outside Your files.");
    const auto links = all(*paragraphs[5], "a");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]->attributes.at("href"), "inventory.csv");
    EXPECT_EQ(links[1]->attributes.at("href"), "folders.csv");
    EXPECT_EQ(text_of(*paragraphs[5]),
              "Open the full file list (CSV for Excel) · Folder counts (CSV). Use your browser’s "
              "Print command to save this summary as PDF.");

    // Rows are in character code order, which puts PNG ahead of Photoshop because N comes before
    // the small h.
    EXPECT_EQ(table_after(main, "Files by type"),
              (std::vector<std::vector<std::string>>{{"Category", "Files"},
                                                     {"Adobe Express projects", "1"},
                                                     {"PNG", "1233"},
                                                     {"Photoshop (PSD / PSB)", "1"}}));
    // Failures come first and pending folders after them, each in the order of the document.
    EXPECT_EQ(table_after(main, "Scan failures and unfinished folders"),
              (std::vector<std::vector<std::string>>{
                  {"Folder", "Problem"},
                  {"A/<B>", "Said \"no\" & 'later'"},
                  {"Lonely", ""},
                  {"(Starting folder)", "Not scanned — pending when interrupted"},
                  {"Later", "Not scanned — pending when interrupted"}}));

    const auto rules = style_rules(all(document, "style").front()->text);
    const std::map<std::string, std::string> expected_rules = {
        {"body", "font:16px/1.5 system-ui,sans-serif;color:#17243b;background:#f3f5f9;margin:0"},
        {"main", "max-width:1000px;margin:auto;padding:32px"},
        {"h1", "font-size:34px"},
        {".cards", "display:flex;flex-wrap:wrap;gap:16px"},
        {".card", "background:white;padding:20px;border-radius:12px;flex:1;min-width:140px"},
        {".card strong", "display:block;font-size:32px"},
        {".notice", "padding:16px;background:#ffe1dc;border-radius:8px"},
        {"table", "border-collapse:collapse;width:100%;background:white;margin-bottom:24px"},
        {"td,th",
         "padding:10px;border-bottom:1px solid #dde2eb;text-align:left;overflow-wrap:anywhere"},
        {"a", "color:#174ca4"},
        {"p", "overflow-wrap:anywhere"},
        {"print body", "background:white"},
        {"print main", "padding:0"},
        {"print .cards", "break-inside:avoid"},
        {"print tr", "break-inside:avoid"},
    };
    // Comparing whole maps also catches a rule that is missing or extra. The order of the rules in
    // the sheet is not checked.
    EXPECT_EQ(rules, expected_rules);
}

TEST_F(Reports, WithoutOptionsOrWithARejectedSelectionNothingIsEvaluated) {
    const Json data = inventory(Json::array({item("1", "a.png", "PNG")}),
                                Json::array({item("2", "P", "Adobe Express")}));
    struct Case {
        const char* name;
        Json options;
        std::string selection_paragraph;
    };
    // A rejected selection is still described, with its reason on the next line, but no file is
    // judged by it. Criteria left out or unreadable are described by their defaults: Everything
    // and the full list of categories.
    const Case cases[] = {
        {"no options", nullptr, "Not reviewed. Not set\n"},
        {"months 7", Json{{"months", 7}, {"types", {"png"}}},
         "Criteria applied; folder/file review pending. Last 7 months; source types: PNG\n"
         "Choose Everything, 3 months, 6 months, 1 year, or 2 years."},
        {"express without formats", Json{{"express_formats", Json::array()}},
         "Criteria applied; folder/file review pending. Everything; source types: "
         "Photoshop (PSD / PSB), Illustrator, JPEG, PNG, PDF, SVG, TIFF, GIF, WebP, Video, Audio, "
         "Office documents, Archives, Adobe Express projects, Other / unsupported\n"
         "Select at least one Express export format, or uncheck Adobe Express projects."},
        {"options not an object", Json::array({"png"}),
         "Criteria applied; folder/file review pending. Everything; source types: "
         "Photoshop (PSD / PSB), Illustrator, JPEG, PNG, PDF, SVG, TIFF, GIF, WebP, Video, Audio, "
         "Office documents, Archives, Adobe Express projects, Other / unsupported\n"
         "Selection options must be a JSON object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = write(data, c.options);
        const auto rows = csv_cells(read_text_file(folder / "inventory.csv"));
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[1][5], "Not evaluated");
        EXPECT_EQ(rows[2][5], "Not evaluated");
        // Null means that nothing was evaluated, which a 0 would confuse with a selection that
        // matches no file.
        EXPECT_TRUE(parse_json(read_text_file(folder / "summary.json"))["matches"].is_null());
        const Node main = page(folder);
        EXPECT_EQ(text_of(*all(main, "p")[3]), c.selection_paragraph);
        std::string match_card;
        for (const Node* div : all(main, "div")) {
            // The class is tested first, so the second child is read only for cards and not for
            // the wrapper around them.
            if (class_of(*div) == "card" && text_of(div->children[1]) == "Match criteria") {
                match_card = text_of(div->children[0]);
            }
        }
        EXPECT_EQ(match_card, "—");
    }
}

TEST_F(Reports, EmptyInventoryStillWritesAllFourFiles) {
    const fs::path folder = write(inventory(Json::array()));
    const std::string inventory_csv = read_text_file(folder / "inventory.csv");
    // The first line end is also the end of the file, which proves that only the header was
    // written.
    EXPECT_EQ(inventory_csv.find("\r\n") + 2, inventory_csv.size());
    EXPECT_TRUE(fs::exists(folder / "summary.json"));
    // The top level is listed with 0 because the scan completed it, unlike the table of types,
    // which has no row besides its header.
    EXPECT_EQ(read_text_file(folder / "folders.csv"),
              "\xEF\xBB\xBF"
              "Cloud folder,Files inventoried\r\n(Top level),0\r\n");
    const Node main = page(folder);
    EXPECT_EQ(table_after(main, "Files by type").size(), 1u);
    EXPECT_EQ(table_after(main, "Files by cloud folder"),
              (std::vector<std::vector<std::string>>{{"Folder", "Files"}, {"(Top level)", "0"}}));
    EXPECT_EQ(text_of(*all(main, "p").back()), "No folder failures recorded.");
    // The first div is the wrapper, so index 1 is the first card, and its first child holds the
    // total.
    EXPECT_EQ(text_of(*all(main, "div")[1]->children.begin()), "0");
}

// The reports list every cloud name.
TEST_F(Reports, TheReportFilesAreTheUsersAloneWhateverTheUmask) {
    // With a mask of 0 the system takes no permission bits away, so the files are private only if
    // the writer asks for it. The mask belongs to the whole process and is put back right after
    // the write, ahead of the checks.
    const mode_t was = ::umask(0);
    const fs::path folder = write(inventory(Json::array()));
    ::umask(was);
    for (const char* name : {"inventory.csv", "folders.csv", "summary.json", "summary.html"}) {
        // Leaves only the read, write and execute bits to compare; owner read and write is mode
        // 0600.
        EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
}

TEST_F(Reports, ALaterCallReplacesTheReportsOfTheSameSnapshot) {
    Json data = inventory(Json::array({item("1", "a.png", "PNG")}));
    const fs::path first = write(data);
    data["files"].push_back(item("2", "b.png", "PNG"));
    const fs::path second = write(data);
    EXPECT_EQ(first, second);
    EXPECT_EQ(parse_json(read_text_file(second / "summary.json"))["files"], 2);
    // Exactly one entry means that the second call neither opened another snapshot folder nor left
    // a working file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "Inventory Reports"),
                            fs::directory_iterator()),
              1);
}

// Without a folder of its own, the reports of every such inventory would land side by side
// in "Inventory Reports" and replace one another's.
TEST_F(Reports, AnEmptySnapshotGetsAFolderOfItsOwn) {
    Json data = inventory(Json::array({item("1", "a.png", "PNG")}));
    data["snapshot"] = "";
    const fs::path folder = write(data);
    EXPECT_EQ(folder, root_ / "Inventory Reports" / "unknown-snapshot");
    EXPECT_TRUE(fs::is_regular_file(folder / "summary.json"));
    // The name "unknown-snapshot" must be a folder level of its own, so nothing may lie directly
    // in its parent.
    EXPECT_FALSE(fs::exists(root_ / "Inventory Reports" / "summary.json"));
}

// Something planted inside the destination never carries a report outside it; a destination
// that is itself a link is the user's choice and is followed.
TEST_F(Reports, NeverWritesThroughALinkBelowTheDestination) {
    const std::string snapshot = "0123456789abcdef0123456789abcdef";
    const Json data = inventory(Json::array({item("1", "a.png", "PNG")}));
    struct Case {
        std::string planted;  // below the destination
        bool folder;          // a link to the outside folder, else to the outside file
    } cases[] = {
        {"Inventory Reports", true},
        {"Inventory Reports/" + snapshot, true},
        {"Inventory Reports/" + snapshot + "/inventory.csv", false},
        {"Inventory Reports/" + snapshot + "/summary.json", false},
        {"Inventory Reports/" + snapshot + "/summary.html", false},
    };
    // The number is raised only after the second path is built, so destination and outside folder
    // share it, and no case sees the links of another.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted);
        const fs::path destination = root_ / ("dest" + std::to_string(n));
        const fs::path outside = root_ / ("outside" + std::to_string(n++));
        fs::create_directories(outside);
        write_text_file(outside / "victim", "keep");
        const fs::path link = destination / c.planted;
        // Only the folders above the link are made; the link itself has to be the first thing at
        // its path.
        fs::create_directories(link.parent_path());
        if (c.folder) {
            fs::create_directory_symlink(outside, link);
        } else {
            fs::create_symlink(outside / "victim", link);
        }
        try {
            write_reports(destination, data, nullptr, false, NOW);
            // Reached only when the call did not throw. It records the failure without leaving the
            // loop, so the checks on the outside folder still run.
            ADD_FAILURE() << "written";
        } catch (const FileSystemError& error) {
            // The message names the planted link itself, even when the reports would have gone
            // deeper, so the user knows what to remove.
            EXPECT_EQ(std::string(error.what()), "The reports were not written: " + link.string() +
                                                     " is a link or not a plain " +
                                                     (c.folder ? "folder" : "file") +
                                                     ". Remove it and try again.");
        }
        EXPECT_EQ(read_text_file(outside / "victim"), "keep");
        // The victim must be the only entry; a report written through a folder link would show up
        // as a second one.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }

    // A dangling link would create the file outside.
    const fs::path dangling = root_ / "dangling" / "Inventory Reports" / snapshot;
    fs::create_directories(dangling);
    // The target does not exist, so a check that follows links would find nothing in the way and
    // opening the path would create the target. This also covers folders.csv, which the cases
    // above leave out.
    fs::create_symlink(root_ / "created-outside.csv", dangling / "folders.csv");
    EXPECT_THROW(write_reports(root_ / "dangling", data, nullptr, false, NOW), FileSystemError);
    EXPECT_FALSE(fs::exists(root_ / "created-outside.csv"));

    // A hard link shares its bytes with the file outside: it is replaced, not written into.
    const fs::path hard = root_ / "hard" / "Inventory Reports" / snapshot;
    fs::create_directories(hard);
    write_text_file(root_ / "shared.json", "keep");
    fs::create_hard_link(root_ / "shared.json", hard / "summary.json");
    // Here the write succeeds. The new summary takes over the name while the old bytes stay with
    // shared.json, which a write in place would have changed.
    EXPECT_EQ(write_reports(root_ / "hard", data, nullptr, false, NOW), hard);
    EXPECT_EQ(read_text_file(root_ / "shared.json"), "keep");
    EXPECT_EQ(parse_json(read_text_file(hard / "summary.json"))["files"], 1);

    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "alias");
    // The returned path keeps the alias as it was given and is not resolved, although the files
    // end up in the real folder.
    EXPECT_EQ(write_reports(root_ / "alias", data, nullptr, false, NOW),
              root_ / "alias" / "Inventory Reports" / snapshot);
    EXPECT_TRUE(
        fs::is_regular_file(root_ / "real" / "Inventory Reports" / snapshot / "summary.html"));
}

// The command line reads a large inventory with its items packed; its reports are the same.
TEST_F(Reports, PackedItemsWriteTheReportsOfTheDocument) {
    // Mixes awkward input: three items share the id "1", dates come in several forms, and the
    // unsupported list holds a bare number where an item is expected. Both ways of writing have to
    // treat these alike.
    Json data =
        inventory(Json::array({item("1", "a.png", "PNG", {"Clients", "2024"}, "Mar 3, 2024"),
                               item("2", "=b.psd", "Photoshop", {"Clients"}, "3 months ago"),
                               item("3", "c, \"d\".pdf", "PDF", Json::array(), "",
                                    "2024-06-01T10:00:00Z", "https://assets.adobe.com/files/x"),
                               item("1", "a copy.png", "PNG", {"Old"}, "Yesterday")}),
                  Json::array({item("p", "Poster", "Adobe Express", {"Clients"}, "Today"),
                               item("1", "a.png", "PNG"), Json(7)}));
    data["scan_errors"] = Json::array({{{"name", "Broken"}, {"error", "It failed."}}});
    const fs::path file = root_ / "inventory.json";
    write_text_file(file, dump_state(data));
    // Read past the reader's checks, which refuse the repeated ids: the reports stand on
    // their own.
    PackedLists items = inventory_lists();
    // The item lists go through the sink into items and the rest comes back as head. The two
    // together stand for the whole document in the calls below.
    const Json head = inventory_with_defaults(read_json_file(file, items.sink()));
    // Covers no selection, a valid one, one that is rejected, skipped ids that several items
    // share, and a choice that leaves out uncertain dates.
    const Json cases[] = {nullptr, Json{{"months", 3}}, Json{{"months", 7}},
                          Json{{"types", {"png", "express"}}, {"excluded_ids", {"2", "1"}}},
                          Json{{"months", 6}, {"include_uncertain", false}, {"folders", {"Old"}}}};
    for (const Json& options : cases) {
        SCOPED_TRACE(options.dump());
        // Separate destinations keep the second call from overwriting the files it is compared
        // with. The same NOW keeps the report times equal.
        const fs::path from_document = write_reports(root_ / "a", data, options, true, NOW);
        const fs::path from_packed = write_reports(root_ / "b", head, items, options, true, NOW);
        for (const char* name : {"inventory.csv", "folders.csv", "summary.json", "summary.html"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(read_text_file(from_packed / name), read_text_file(from_document / name));
        }
    }
    Json without_lists = data;
    without_lists.erase("unsupported");
    write_text_file(file, dump_state(without_lists));
    // A fresh set of lists, since items already holds the entries of the first document. A missing
    // list has to be an error and must not pass for an empty one.
    PackedLists few = inventory_lists();
    EXPECT_THROW(
        write_reports(root_ / "b", inventory_with_defaults(read_json_file(file, few.sink())), few),
        ValidationError);
}

TEST_F(Reports, RequiresSnapshotAndItemLists) {
    // Each part starts again from a complete inventory, so just one member is missing at a time.
    // Any exception type passes, as the test fixes only that the call fails.
    Json data = inventory(Json::array());
    data.erase("unsupported");
    EXPECT_ANY_THROW(write(data));
    data = inventory(Json::array());
    data.erase("snapshot");
    EXPECT_ANY_THROW(write(data));
}

}  // namespace
}  // namespace kestrabel
