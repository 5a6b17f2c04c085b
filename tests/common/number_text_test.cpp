// Numbers as a person reads them in a status line or a report.
#include <gtest/gtest.h>

#include "common/number_text.h"
#include "common/progress.h"

namespace kestrabel {
namespace {

TEST(NumberText, ThousandsAndSizes) {
    // The minus sign is not counted as a digit, so -1234 gets its comma after the 1.
    const std::pair<long long, std::string> thousands[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"}};
    for (const auto& [number, text] : thousands)
        EXPECT_EQ(with_thousands(number), text);
    // Units step by 1024 and end at TB, so 5 << 50 bytes stay 5 * 1024 = 5120.0 TB. One byte short
    // of a megabyte is 1023.999 KB; rounding to one decimal would reach 1024.0, so the unit moves
    // up.
    const std::pair<std::int64_t, std::string> sizes[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1024 * 1024 - 1, "1.0 MB"},  // not "1024.0 KB"
        {std::int64_t(2.1 * 1024 * 1024 * 1024), "2.1 GB"},
        {std::int64_t(5) << 50, "5120.0 TB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(ProgressRecord, SurvivesJsonAndIgnoresMembersOfAnotherType) {
    Progress progress;
    progress.phase = "download";
    progress.phase_number = 1;
    progress.phase_count = 2;
    progress.done = 1234;
    progress.total = 10000;
    // The lower 32 bits are zero, so a value cut to 32 bits would come back as 0.
    progress.bytes = std::int64_t(3) << 32;  // past 32 bits
    progress.current = "Clients/Nörthwind";
    progress.started = 1765000000123;
    progress.seconds_left = 2400;
    const Progress back = progress_from_json(progress_json(progress));
    EXPECT_EQ(progress_json(back), progress_json(progress));

    // Members are judged one by one: the three spoilt ones fall back to their empty values while
    // total keeps its 10000.
    Json odd = progress_json(progress);
    odd["done"] = "many";
    odd["seconds_left"] = nullptr;
    odd["phase"] = 3;
    const Progress read = progress_from_json(odd);
    EXPECT_EQ(read.done, 0);
    EXPECT_FALSE(read.seconds_left.has_value());
    EXPECT_EQ(read.phase, "");
    EXPECT_EQ(read.total, 10000);
    // A document that is not an object gives an empty record instead of an error.
    EXPECT_EQ(progress_from_json(Json::array()).phase, "");
}

}  // namespace
}  // namespace kestrabel
