#include "common/csv.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/atomic_file.h"
#include "temp_folder.h"

namespace kestrabel {
namespace {

TEST(CsvRow, QuotesOnlyWhenNeeded) {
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

}  // namespace
}  // namespace kestrabel
