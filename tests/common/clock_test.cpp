/*
 * Compares formatted timestamps with whole strings at fixed instants, so neither check depends on
 * the current time, and then checks the shape of random identifiers.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "common/uuid.h"
#include "zone_guard.h"

namespace kestrabel {
namespace {

using namespace std::chrono;

TEST(Clock, UtcTimestampHasMicrosecondsUnlessZero) {
    const SystemTime base = sys_days{2026y / March / 1} + 14h + 5min + 9s;
    EXPECT_EQ(utc_timestamp(base), "2026-03-01T14:05:09+00:00");
    // 1234 microseconds are 0.001234 seconds, so the fraction needs its leading zeros: six digits,
    // or none when it is zero.
    EXPECT_EQ(utc_timestamp(base + 1234us), "2026-03-01T14:05:09.001234+00:00");
    EXPECT_EQ(utc_timestamp(base + 500ms), "2026-03-01T14:05:09.500000+00:00");
}

TEST(Clock, LocalTimeFollowsTheProcessZone) {
    // A zone rule of this form counts hours west of Greenwich, so a minus sign puts the zone ahead
    // of UTC.
    ZoneGuard zone("IST-5:30");  // India, as a rule that needs no zone database
    // 23:45 plus 5:30 passes midnight, so the date has to move on too.
    const SystemTime base = sys_days{2026y / March / 1} + 23h + 45min;
    EXPECT_EQ(local_time_text(base), "2026-03-02 05:15:00");
    EXPECT_EQ(local_iso_seconds(base), "2026-03-02T05:15:00");
}

TEST(Uuid, RandomHexHasTheRightShapeAndDiffers) {
    const std::regex hex32("[0-9a-f]{32}");
    const std::string a = random_hex32();
    EXPECT_TRUE(std::regex_match(a, hex32)) << a;
    EXPECT_EQ(a[12], '4');  // version 4
    EXPECT_NE(a, random_hex32());
    EXPECT_TRUE(std::regex_match(random_hex8(), std::regex("[0-9a-f]{8}")));
}

}  // namespace
}  // namespace kestrabel
