/*
 * Compares the JSON writers byte for byte, on one shared sample and on small documents aimed at a
 * single rule. State and settings text is indented, while the line and canonical forms stay on one
 * line. State text keeps UTF-8 as it is and the others escape it; the canonical form also sorts
 * keys. The parser is then checked for broken and deeply nested text, and the digest against a
 * known value.
 */
#include "common/json_io.h"

#include <gtest/gtest.h>

#include "common/sha256.h"

namespace kestrabel {
namespace {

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
    // The emoji needs two escapes: 1F600 less 10000 is F600, whose upper ten bits 03D give d83d
    // and lower ten bits 200 give de00.
    EXPECT_EQ(dump_settings(doc),
              "{\n  \"name\": \"Caf\\u00e9 \\\"x\\\"\\n\",\n  \"emoji\": \"\\ud83d\\ude00\",\n"
              "  \"list\": [\n    1,\n    true,\n    null\n  ],\n  \"empty\": {},\n"
              "  \"none\": []\n}");
    EXPECT_EQ(dump_line(doc),
              "{\"name\": \"Caf\\u00e9 \\\"x\\\"\\n\", \"emoji\": \"\\ud83d\\ude00\", "
              "\"list\": [1, true, null], \"empty\": {}, \"none\": []}");
}

TEST(JsonFlavours, CanonicalSortsKeysAtEveryDepthByCodePoint) {
    // Capitals sort before small letters, and é, at E9, after z, at 7A.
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
    // The literal is split because a hex escape would take the following b as another digit. JSON
    // does not require 7F to be escaped, so state text leaves it raw.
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
    // 500 real levels around a string holding brackets and an escaped quote, which must not count
    // as nesting. Compact output adds no spaces, so equal sizes mean nothing was lost.
    const std::string deep_but_fine = std::string(500, '[') + "\"[{\\\"\"" + std::string(500, ']');
    EXPECT_EQ(parse_json(deep_but_fine).dump().size(), deep_but_fine.size());
}

TEST(Sha256, KnownDigest) {
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrabel
