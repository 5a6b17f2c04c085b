#include "common/packed_json.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "common/uuid.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

// The kind of every value, depth first: 1 and 1.0 and an unsigned 1 compare equal as JSON,
// but a plan written back must keep each as it was read.
std::string kinds(const Json& value) {
    std::string out(1, static_cast<char>('a' + static_cast<int>(value.type())));
    if (value.is_structured()) {
        for (const auto& item : value)
            out += kinds(item);
        out += ')';
    }
    return out;
}

// The document as the library reads it, with the root's lists of those names taken out.
struct Expected {
    Json head;
    std::vector<Json> lists;
};

Expected split(const Json& document, const std::vector<std::string>& names) {
    Expected out{document, std::vector<Json>(names.size(), Json::array())};
    if (!document.is_object()) return out;
    for (size_t i = 0; i < names.size(); ++i) {
        auto found = out.head.find(names[i]);
        if (found == out.head.end() || !found->is_array()) continue;
        out.lists[i] = *found;
        *found = Json::array();
    }
    return out;
}

class PackedJson : public testing::Test {
protected:
    void SetUp() override {
        path_ = fs::temp_directory_path() / ("kestrabel-packed-" + random_hex8() + ".json");
    }
    void TearDown() override { fs::remove(path_); }
    fs::path path_;
};

TEST_F(PackedJson, ListsComeBackValueForValueAndTheRestStaysInPlace) {
    const std::vector<std::string> names = {"files", "unsupported"};
    const char* const documents[] = {
        R"({"v": 1, "files": [{"id": "a", "n": 1}, 2, "x", null, [], {}], "tail": true})",
        // every kind of number, each to come back of its own kind
        R"({"files": [[-1, 18446744073709551615, 9223372036854775807, 1.5e300, -0.0, 0, 1.0]]})",
        R"({"files": [{"t": "\u00e9\ud83d\ude00\n\"\u0000", "": "", "k": {"z": [[{"d": []}]]}}]})",
        // a repeated list keeps the last value in the first place, as the library does
        R"({"files": [1, 2], "unsupported": [3], "files": [4]})",
        R"({"files": [1, 2], "other": 0, "files": "no list"})",
        R"({"files": {"inner": [1]}, "unsupported": 7})",
        // only the root's own lists are packed
        R"({"scan": {"files": [1]}, "unsupported": [{"files": [2]}]})",
        R"([{"files": [1]}, [2]])",
        R"("a text")",
        R"({})",
        // values read one after another into one document: shapes alike, then not
        R"({"files": [{"a": "x", "b": [1, "y"]}, {"a": "longer than any short text", "b": [2]},
                      {"a": null, "b": {"c": 1}}, {"b": "x", "a": 1}, {"a": 1}, {"a": [], "b": 2, "c": 3},
                      "text", {"a": "x", "b": [1, "y"]}]})",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        write_text_file(path_, text);
        PackedLists lists(names);
        const Json head = read_json_file(path_, lists.sink());
        const Expected expected = split(Json::parse(text), names);
        EXPECT_EQ(dump_state(head), dump_state(expected.head));
        for (size_t list = 0; list < names.size(); ++list) {
            ASSERT_EQ(lists.size(list), expected.lists[list].size());
            for (size_t n = 0; n < lists.size(list); ++n) {
                const Json value = lists.at(list, n);
                EXPECT_EQ(value.dump(), expected.lists[list][n].dump());
                EXPECT_EQ(kinds(value), kinds(expected.lists[list][n]));
            }
            // A few members alone, the others skipped whatever they hold.
            constexpr std::array<std::string_view, 4> KEYS = {"a", "n", "", "c"};
            std::array<Json, 4> members;
            std::array<bool, 4> present{};
            for (size_t n = 0; n < lists.size(list); ++n) {
                lists.read_members(list, n, KEYS, members, present);
                const auto expected_members = find_members<4>(expected.lists[list][n], KEYS);
                for (size_t k = 0; k < KEYS.size(); ++k) {
                    SCOPED_TRACE(std::to_string(n) + " " + std::string(KEYS[k]));
                    EXPECT_EQ(present[k], expected.lists[list][n].contains(KEYS[k]));
                    if (present[k]) {
                        EXPECT_EQ(members[k].dump(), expected_members[k]->dump());
                    }
                }
            }
            // Read into one document that keeps what it can of the value before.
            Json reused;
            for (size_t pass = 0; pass < 2; ++pass) {
                for (size_t i = 0; i < lists.size(list); ++i) {
                    const size_t n = pass == 0 ? i : lists.size(list) - 1 - i;
                    lists.read(list, n, reused);
                    EXPECT_EQ(reused.dump(), expected.lists[list][n].dump()) << n;
                    EXPECT_EQ(kinds(reused), kinds(expected.lists[list][n])) << n;
                }
            }
        }
    }
    EXPECT_EQ(PackedLists(names).list("unsupported"), 1u);
    EXPECT_EQ(PackedLists(names).list("other"), std::nullopt);
}

// Values larger than a block of the store, and many small ones across blocks.
TEST_F(PackedJson, LargeAndManyValuesAreKeptWhole) {
    Json document = {{"files", Json::array()}};
    document["files"].push_back(std::string(3 << 20, 'x'));
    for (int i = 0; i < 20'000; ++i)
        document["files"].push_back({{"id", "item " + std::to_string(i)}, {"n", i}});
    document["files"].push_back(std::string(2 << 20, 'y'));
    write_text_file(path_, dump_state(document));
    PackedLists lists({"files"});
    EXPECT_EQ(read_json_file(path_, lists.sink()), Json({{"files", Json::array()}}));
    ASSERT_EQ(lists.size(0), document["files"].size());
    for (size_t n = 0; n < lists.size(0); ++n)
        ASSERT_EQ(lists.at(0, n), document["files"][n]) << n;
}

TEST_F(PackedJson, BrokenOrDeepTextIsRefusedAsTheDocumentReaderRefusesIt) {
    for (const std::string& text :
         {std::string(R"({"files": [{"a": 1}, {"b": )"), std::string(R"({"files": [1,]})"),
          R"({"files": )" + std::string(600, '[') + std::string(600, ']') + "}"}) {
        SCOPED_TRACE(text.substr(0, 40));
        write_text_file(path_, text);
        PackedLists lists({"files"});
        EXPECT_THROW(read_json_file(path_, lists.sink()), std::runtime_error);
    }
}

}  // namespace
}  // namespace kestrabel
