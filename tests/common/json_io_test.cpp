/*
 * Pins the exact text each JSON writer produces and checks that reading gives back what was
 * written. The flavour tests compare whole strings, so a changed space, escape or key order fails
 * them. The parsing tests hold parse_json to the library's own result and to its refusals. The
 * JsonFiles tests then go through real files in a scratch folder, using dump_state as the
 * reference for what write_state streams out.
 */
#include "common/json_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "common/uuid.h"

namespace kestrabel {
namespace {

// Several tests share this document, and the first one spells out its bytes in three flavours, so
// a member added or moved here changes all three expected strings.
Json sample() {
    Json doc;
    doc["name"] = "Café \"x\"\n";
    doc["emoji"] = "\xF0\x9F\x98\x80";  // U+1F600, outside the basic plane
    doc["list"] = Json::array({1, true, nullptr});
    doc["empty"] = Json::object();
    doc["none"] = Json::array();
    return doc;
}

TEST(JsonFlavours, EachFlavourWritesItsExactBytes) {
    const Json doc = sample();
    EXPECT_EQ(dump_state(doc),
              "{\n  \"name\": \"Caf\xC3\xA9 \\\"x\\\"\\n\",\n  \"emoji\": \"\xF0\x9F\x98\x80\",\n"
              "  \"list\": [\n    1,\n    true,\n    null\n  ],\n  \"empty\": {},\n"
              "  \"none\": []\n}");
    // Same layout as the state text, but pure ASCII: U+1F600 lies above U+FFFF and so takes two
    // escapes, d83d and de00.
    EXPECT_EQ(dump_settings(doc),
              "{\n  \"name\": \"Caf\\u00e9 \\\"x\\\"\\n\",\n  \"emoji\": \"\\ud83d\\ude00\",\n"
              "  \"list\": [\n    1,\n    true,\n    null\n  ],\n  \"empty\": {},\n"
              "  \"none\": []\n}");
    EXPECT_EQ(dump_line(doc),
              "{\"name\": \"Caf\\u00e9 \\\"x\\\"\\n\", \"emoji\": \"\\ud83d\\ude00\", "
              "\"list\": [1, true, null], \"empty\": {}, \"none\": []}");
}

TEST(JsonFlavours, CanonicalSortsKeysAtEveryDepthByCodePoint) {
    // Code point order puts capitals first: A (41) before a (61), and inside the nested object Z
    // (5A), z (7A), then é (E9).
    Json doc = Json::parse(R"({"b": 1, "a": {"z": [], "\u00e9": 2, "Z": 3}, "A": "\u00ff"})");
    EXPECT_EQ(dump_canonical(doc),
              "{\"A\": \"\\u00ff\", \"a\": {\"Z\": 3, \"z\": [], \"\\u00e9\": 2}, \"b\": 1}");
}

TEST(JsonFlavours, KeyOrderIsKeptAsWritten) {
    Json doc;
    doc["z"] = 1;
    doc["a"] = 2;
    EXPECT_EQ(dump_line(doc), "{\"z\": 1, \"a\": 2}");
}

TEST(JsonFlavours, ControlCharactersAreEscapedInEveryFlavour) {
    // The literal is split after \x7F because a hex escape would otherwise take the following b as
    // another digit.
    const Json text = std::string(
        "a\x01\x7F"
        "b\t");
    EXPECT_EQ(dump_state(text),
              "\"a\\u0001\x7F"
              "b\\t\"");
    EXPECT_EQ(dump_line(text), "\"a\\u0001\\u007fb\\t\"");
}

TEST(JsonFlavours, InvalidUtf8IsReplacedRatherThanThrown) {
    const Json text = std::string("ok\xFF");
    EXPECT_EQ(dump_state(text), "\"ok\xEF\xBF\xBD\"");
}

TEST(JsonParsing, BadTextRaisesAReadableError) {
    EXPECT_THROW(parse_json("{\"a\": "), std::runtime_error);
    EXPECT_EQ(parse_json("{\"k\": [1, 2]}")["k"][1], 2);
    // Hostile nesting is refused before it can exhaust the stack.
    EXPECT_THROW(parse_json(std::string(300000, '[') + std::string(300000, ']')),
                 std::runtime_error);
    // The brackets inside the string are text, not nesting. A compact dump adds no spaces, so the
    // size must come back as 500 + 6 + 500 = 1006.
    const std::string deep_but_fine = std::string(500, '[') + "\"[{\\\"\"" + std::string(500, ']');
    EXPECT_EQ(parse_json(deep_but_fine).dump().size(), deep_but_fine.size());
}

// The document reader builds its own objects; they must be the library parser's, member for
// member and in order, or a resumed scan would write back something other than it read.
TEST(JsonParsing, ReadsEveryDocumentAsTheLibraryDoes) {
    const char* const documents[] = {
        R"({"b": 1, "a": [true, false, null], "c": {"z": {}, "y": []}})",
        R"({"k": 1, "j": 2, "k": 3})",  // a repeated key: first place, last value
        R"([-1, 18446744073709551615, 9223372036854775807, 1.5e300, -0.0, 0])",
        R"({"t": "\u00e9\ud83d\ude00\n\"", "": ""})",
        R"("just a text")",
        R"(  42  )",
        R"([[[[{"deep": [[]]}]]]])",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const Json ours = parse_json(text);
        const Json library = Json::parse(text);
        EXPECT_EQ(ours, library);
        // Equality treats -0.0 and 0 as the same number; the dumped text also shows a changed sign
        // or number kind.
        EXPECT_EQ(ours.dump(), library.dump());
        EXPECT_EQ(dump_state(ours), dump_state(library));
    }
    for (const char* broken : {"", "{", "[1,]", R"({"a" 1})", "[] []", "nul"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(parse_json(broken), std::runtime_error);
    }
}

class JsonFiles : public testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps runs at the same time out of each other's folders.
        folder_ = std::filesystem::temp_directory_path() / ("kestrabel-json-" + random_hex8());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_;
};

TEST_F(JsonFiles, AFileIsReadAsItsTextIsParsed) {
    const auto path = folder_ / "document.json";
    const std::string text = dump_state(sample());
    write_text_file(path, text);
    EXPECT_EQ(dump_state(read_json_file(path)), text);

    // 600 levels exceed the limit of 512, where the 500 of the parsing test pass.
    write_text_file(path, std::string(600, '[') + std::string(600, ']'));
    try {
        read_json_file(path);
        ADD_FAILURE() << "a document nested 600 deep was read";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Not valid JSON: nested more than 512 levels deep.");
    }
    write_text_file(path, R"({"cut": [1, 2)");
    EXPECT_THROW(read_json_file(path), std::runtime_error);
    EXPECT_THROW(read_json_file(folder_ / "absent.json"), FileSystemError);
}

// A plan larger than one written piece, so that it reaches the file in several.
TEST_F(JsonFiles, AStreamedDocumentIsTheStateTextAndALineBreak) {
    Json document = sample();
    for (int i = 0; i < 50'000; ++i)
        document["list"].push_back({{"id", "item " + std::to_string(i)}, {"n", i}});
    const auto path = folder_ / "plan.json";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    write_state(file, document);
    // Closing flushes what the stream still buffers, so it has to come before the file is read
    // back.
    std::fclose(file);
    const std::string expected = dump_state(document) + "\n";
    ASSERT_GT(expected.size(), 2u << 20);
    EXPECT_EQ(read_text_file(path), expected);
}

// Lists written in place of empty ones are the lists the document would hold, piece by piece.
TEST_F(JsonFiles, SplicedListsAreWrittenAsTheListsTheyStandFor) {
    Json filled = sample();
    filled["outer"] = {{"kept", Json::array()}, {"none", Json::array()}};
    // The inner {i, "é"} starts with a number, so it becomes a list and not a key with its value.
    for (int i = 0; i < 40'000; ++i)
        filled["outer"]["kept"].push_back({{"id", "item " + std::to_string(i)}, {"n", {i, "é"}}});
    Json document = filled;
    document["outer"]["kept"] = Json::array();
    const Json& kept = filled["outer"]["kept"];
    const auto path = folder_ / "spliced.json";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Each entry gives the address of an empty list inside document, a count and a callback that
    // fills in the nth item, so document must stay unchanged until the call returns. The count of
    // 0 must still come out as [].
    write_state(
        file, document,
        {{&document["outer"]["kept"], kept.size(), [&](size_t n, Json& into) { into = kept[n]; }},
         {&document["outer"]["none"], 0, [](size_t, Json&) {}}});
    std::fclose(file);
    const std::string expected = dump_state(filled) + "\n";
    ASSERT_GT(expected.size(), 2u << 20);
    EXPECT_EQ(read_text_file(path), expected);
}

TEST(JsonWriting, AStreamThatTakesNoMoreIsAnError) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
    // So small a document can sit in the stream's buffer without an error; the failure has to
    // surface before write_state returns, not at fclose.
    EXPECT_THROW(write_state(full, sample()), FileSystemError);
    std::fclose(full);
}

TEST(Sha256, KnownDigest) {
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrabel
