/*
 * Compares CSV output byte for byte, first as the text of one row and then as the files the report
 * and log writers leave on disk. Rows end in CR LF, and the report starts with a byte order mark
 * while the log does not. The formula cases run through the row, log and report functions in turn,
 * so a rule changed in just one of them fails here.
 */
#include "common/csv.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/atomic_file.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

namespace fs = std::filesystem;

TEST(CsvRow, QuotesOnlyWhenNeeded) {
    // A comma, a quote, CR or LF puts the field in quotes, and inner quotes are doubled.
    // Semicolons, tabs and outer spaces do not.
    struct Case {
        CsvRow fields;
        std::string expected;
    } cases[] = {
        {{"plain", "Café"}, "plain,Café\r\n"},
        {{"a,b"}, "\"a,b\"\r\n"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
        {{"line\nbreak", "cr\rhere"}, "\"line\nbreak\",\"cr\rhere\"\r\n"},
        {{"", "", ""}, ",,\r\n"},
        {{"semi;colon", "tab\there", " space "}, "semi;colon,tab\there, space \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(csv_row(c.fields), c.expected);
    }
}

class CsvFiles : public ::testing::Test {
protected:
    TempFolder temp_{"csv"};
    // Built from temp_, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::filesystem::path dir = temp_.path;
};

TEST_F(CsvFiles, ReportHasByteOrderMarkAndHeader) {
    write_csv_report(dir / "r.csv", {"name", "size"}, {{"a,b", "1"}, {"é", "2"}});
    EXPECT_EQ(read_text_file(dir / "r.csv"), "\xEF\xBB\xBFname,size\r\n\"a,b\",1\r\né,2\r\n");
}

TEST_F(CsvFiles, LogAppendsRowsWithoutHeaderOrMark) {
    append_csv_row(dir / "log.csv", {"first"});
    append_csv_row(dir / "log.csv", {"second", "x\"y"});
    EXPECT_EQ(read_text_file(dir / "log.csv"), "first\r\nsecond,\"x\"\"y\"\r\n");
}

// A cell a spreadsheet would run as a formula, or one starting with a control character, is
// written after an apostrophe; every CSV the program writes follows the one rule.
TEST_F(CsvFiles, FormulasAreWrittenAsText) {
    // The apostrophe comes before the quoting: a field of CR LF and =1 gains one and is still
    // quoted for its line break. In a=1 the sign is not at the start, so nothing is added.
    struct Case {
        const char* field;
        const char* written;
    } cases[] = {
        {"=HYPERLINK(\"http://x.example\",\"a\")",
         "\"'=HYPERLINK(\"\"http://x.example\"\",\"\"a\"\")\""},
        {"@SUM(A1:A2)", "'@SUM(A1:A2)"},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"\t=1", "'\t=1"},
        {"\u00a0=1", "'\u00a0=1"},
        {"\r\n=1", "\"'\r\n=1\""},
        {"a=1", "a=1"},
        {"'=1", "'=1"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(csv_row({c.field, "ok"}), std::string(c.written) + ",ok\r\n");
        // The log is appended to, so the row of the previous case would otherwise stand before the
        // expected one.
        fs::remove(dir / "log.csv");
        append_csv_row(dir / "log.csv", {"ok", c.field});
        EXPECT_EQ(read_text_file(dir / "log.csv"), "ok," + std::string(c.written) + "\r\n");
        write_csv_report(dir / "r.csv", {"h"}, {{c.field}});
        EXPECT_EQ(read_text_file(dir / "r.csv"),
                  "\xEF\xBB\xBFh\r\n" + std::string(c.written) + "\r\n");
    }
}

}  // namespace
}  // namespace kestrabel
