#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/browser_fixture.h"

namespace kestrabel::testing {
namespace {

// From now on the page counts its animation frames and 10 ms timer ticks.
const char* const START_COUNTING = R"(() => {
    window.counted = { frames: 0, ticks: 0 };
    const frame = () => { window.counted.frames++; requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    setInterval(() => window.counted.ticks++, 10);
})";
const char* const RESET_COUNTS = "() => { window.counted.frames = 0; window.counted.ticks = 0; }";

// Full pace is about 60 frames and 100 ticks a second; a page held back gets a few frames.
// The slowdown does not come every time, so several pages in turn come in front.
void expect_full_pace_behind_other_pages(const LaunchOptions& options,
                                         const FixtureServer& server) {
    Driver driver;
    Browser browser = driver.launch(options);
    BrowserContext context = browser.new_context();
    Page behind = context.new_page();
    behind.go_to(server.fixture("actions.html"));
    behind.evaluate(START_COUNTING);
    for (int round = 0; round < 3; ++round) {
        Page front = context.new_page();
        front.go_to(server.fixture("actions.html"));
        front.bring_to_front();
        behind.evaluate(RESET_COUNTS);
        behind.wait(1000ms);
        const Json counted = behind.evaluate("() => window.counted");
        SCOPED_TRACE("round " + std::to_string(round) + ": " + counted.dump());
        EXPECT_GE(counted["frames"].get<int>(), 20);
        EXPECT_GE(counted["ticks"].get<int>(), 20);
    }
    browser.close();
}

class BackgroundPageTest : public ::testing::Test {
protected:
    FixtureServer server_;
};

TEST_F(BackgroundPageTest, HeadlessPageBehindOthersKeepsItsPace) {
    expect_full_pace_behind_other_pages(headless_options(), server_);
}

// Needs a display: CI provides one through Xvfb.
TEST_F(BackgroundPageTest, HeadedPageBehindOthersKeepsItsPace) {
    if (!has_display()) GTEST_SKIP() << "no DISPLAY";
    LaunchOptions options = headless_options();
    options.headless = false;
    expect_full_pace_behind_other_pages(options, server_);
}

}  // namespace
}  // namespace kestrabel::testing
