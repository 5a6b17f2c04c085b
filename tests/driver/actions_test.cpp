#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/browser_fixture.h"

namespace kestrabel::testing {
namespace {

class ActionsTest : public BrowserTest {
protected:
    // Calls the page's script function of the same name; an empty array means that nothing
    // arrived.
    Json entries() { return page().evaluate("() => entries()"); }
};

TEST_F(ActionsTest, ClickWaitsForAnElementThatAppearsLate) {
    open("actions.html");
    // The call returns before the element exists, so the click begins with nothing to find.
    page().evaluate("() => addLate(700)");
    page().locator("#late").click(10000ms);
    EXPECT_EQ(entries(), Json::array({"late"}));
}

TEST_F(ActionsTest, ClickWaitsUntilACoveringLayerIsGone) {
    open("actions.html");
    page().evaluate("() => cover(700)");
    page().locator("#under").click(10000ms);
    EXPECT_EQ(entries(), Json::array({"under"}));
}

TEST_F(ActionsTest, ClickOnACoveredElementTimesOutNamingTheCover) {
    open("actions.html");
    // The cover outlasts the 2500 ms limit by far, so the click has to give up.
    page().evaluate("() => cover(60000)");
    try {
        page().locator("#under").click(2500ms);
        // FAIL() leaves the test by returning, not by throwing, so the handler below sees only the
        // click's own error.
        FAIL() << "the covered element was clicked";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("div#cover"));
    }
    EXPECT_EQ(entries(), Json::array());
}

TEST_F(ActionsTest, ClickWaitsUntilTheElementStopsMoving) {
    open("actions.html");
    try {
        page().locator("#moving").click(2500ms);
        FAIL() << "a moving element was clicked";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("keeps moving"));
    }
    page().evaluate("() => stopMoving()");
    page().locator("#moving").click();
    // A single entry also proves that the click given up on earlier never landed.
    EXPECT_EQ(entries(), Json::array({"moving"}));
}

// A page that opens a menu on hover, or checks where the pointer came from, sees the pointer
// arrive over the element before the press, then the release and the click, in that order.
TEST_F(ActionsTest, ClickMovesThePointerOntoTheElementBeforePressingIt) {
    open("actions.html");
    // Kept aside rather than noted in the log above the button, which would move it.
    page().evaluate(R"(() => {
      window.pointerEvents = [];
      const button = document.getElementById('plain');
      for (const type of ['mousemove', 'mousedown', 'mouseup', 'click']) {
        button.addEventListener(type, () => window.pointerEvents.push(type));
      }
    })");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Away from the button first, so that every round's move enters it anew.
        page().locator("#field").click();
        page().evaluate("() => { window.pointerEvents = []; }");
        page().locator("#plain").click();
        EXPECT_EQ(page().evaluate("() => window.pointerEvents"),
                  Json::array({"mousemove", "mousedown", "mouseup", "click"}));
    }
    EXPECT_EQ(entries(), Json::array({"plain", "plain", "plain"}));
}

TEST_F(ActionsTest, ClickScrollsAnElementOutsideTheViewportIntoView) {
    open("actions.html");
    // Shows that the page starts at the top, so the later offset comes from the click.
    EXPECT_EQ(page().evaluate("() => window.scrollY"), 0);
    page().locator("#far").click();
    EXPECT_EQ(entries(), Json::array({"far"}));
    EXPECT_GT(page().evaluate("() => window.scrollY").get<double>(), 1000);
}

TEST_F(ActionsTest, ClickScrollsAnElementClippedInsideAScrolledBoxIntoView) {
    open("actions.html");
    page().locator("#clipped").click(10000ms);
    EXPECT_EQ(entries(), Json::array({"clipped"}));
    EXPECT_GT(page().evaluate("() => document.getElementById('scroller').scrollTop").get<double>(),
              400);
    // The inner box scrolled by itself; the window did not have to move.
    EXPECT_EQ(page().evaluate("() => window.scrollY"), 0);
}

// Activating works a control the quietest way whose effect shows: by keyboard where it takes
// the focus and answers Enter (also inside a shadow root, also under a covering layer), by
// events sent from within the page where it answers only a pointer, and with the real pointer
// only where it refuses anything else. An element without the focus of its own (even when a
// child of it holds the focus) and a check box, which Enter does not tick, are never sent a
// key.
TEST_F(ActionsTest, ActivateTakesTheQuietestWayWhoseEffectShows) {
    open("actions.html");
    page().evaluate("() => document.getElementById('inner').focus()");
    page().evaluate("() => cover(60000)");
    const struct {
        const char* target;
        const char* entry;
        Activation way;
    } cases[] = {
        {"#by-key", "by-key:keyboard", Activation::Key},
        {"#under", "under", Activation::Key},
        {"#click-only", "click-only", Activation::Script},
        {"#outer", "outer:pointer", Activation::Script},
        {"#check", "check:true", Activation::Script},
        {"#on-press", "on-press", Activation::Script},
        {"#trusted-only", "trusted-only:pointer", Activation::Pointer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.way == Activation::Pointer)
            page().evaluate("() => document.getElementById('cover').remove()");
        page().evaluate("() => { document.getElementById('log').textContent = ''; }");
        const Activated done =
            page().locator(c.target).activate([&] { return !entries().empty(); });
        EXPECT_EQ(done.way, c.way);
        EXPECT_EQ(entries(), Json::array({c.entry}));
    }
    page().evaluate("() => { document.getElementById('log').textContent = ''; }");
    page().get_by_role("option", "Item").activate([&] { return !entries().empty(); });
    EXPECT_EQ(entries(), Json::array({"item:keyboard"}));
}

// What cannot be clicked cannot be activated either, and the errors are those of a click; a
// control that answers nothing is worked every way once, and nothing is reported seen.
TEST_F(ActionsTest, ActivateOfAControlWithoutEffectSaysSo) {
    open("actions.html");
    for (const char* target : {"#hidden-button", "#disabled"}) {
        SCOPED_TRACE(target);
        try {
            page().locator(target).activate([] { return false; }, Activation::Key, 1200ms);
            ADD_FAILURE() << "activated";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("waiting to click"));
        }
    }
    page().evaluate(R"(() => {
      window.presses = [];
      const dead = document.getElementById('dead');
      dead.addEventListener('keydown', () => window.presses.push('key'));
      dead.addEventListener('click', (event) =>
          window.presses.push(event.isTrusted ? (event.detail ? 'pointer' : 'enter') : 'script'));
    })");
    const Activated none = page().locator("#dead").activate([] { return false; });
    EXPECT_EQ(none.way, std::nullopt);
    EXPECT_EQ(none.last_tried, Activation::Pointer);
    EXPECT_EQ(page().evaluate("() => window.presses"),
              Json::array({"key", "enter", "script", "pointer"}));
    // The way that worked last comes first: no key is pressed before the page's own events.
    page().evaluate("() => { window.presses = []; }");
    page().locator("#dead").activate(
        [&] { return !page().evaluate("() => window.presses").empty(); }, Activation::Script);
    EXPECT_EQ(page().evaluate("() => window.presses"), Json::array({"script"}));
    page().evaluate("() => document.getElementById('log').textContent = ''");
    page().locator("#far").activate([&] { return !entries().empty(); });
    EXPECT_EQ(entries(), Json::array({"far"}));
}

TEST_F(ActionsTest, LoadingAcceptsAPageThatReplacesItselfByScript) {
    // The first page gives way to another by script, and that must not count as a failed load. The
    // wait afterwards covers the moment until the second address is reached.
    page().go_to(server_->fixture("replacing.html"), 20000ms);
    page().wait_for_url([](const std::string& url) { return url.ends_with("/closing.html"); },
                        20000ms);
    EXPECT_EQ(page().title(), "Closing fixture");
}

TEST_F(ActionsTest, ClickOnADisabledButtonNeverHappens) {
    open("actions.html");
    try {
        page().locator("#disabled").click(2000ms);
        FAIL() << "a disabled button was clicked";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("disabled"));
        // The message has to give the limit as well as the reason.
        EXPECT_THAT(error.what(), ::testing::HasSubstr("2000 ms"));
    }
    EXPECT_EQ(entries(), Json::array());
}

TEST_F(ActionsTest, FillReplacesTheFieldsContent) {
    open("actions.html");
    // The cases share one field, so the empty text must really erase "new text", and the last one
    // must not be added to anything.
    struct Case {
        const char* text;
    } cases[] = {{"new text"}, {""}, {"Grüße, 東京 & <tags>"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        page().locator("#field").fill(c.text);
        EXPECT_EQ(page().locator("#field").input_value(), c.text);
    }
    page().locator("#editable").fill("rewritten");
    EXPECT_EQ(page().locator("#editable").inner_text(), "rewritten");
    // The short limit keeps the expected failure quick; the value is then read to show that
    // nothing was typed before it.
    EXPECT_THROW(page().locator("#readonly").fill("x", 300ms), std::runtime_error);
    EXPECT_EQ(page().locator("#readonly").input_value(), "fixed");
}

TEST_F(ActionsTest, EscapeReachesTheFocusedElementWithItsCode) {
    open("actions.html");
    // Gives the element the focus, since page().press() names no target. The locator's press()
    // names its own.
    page().locator("#escape-target").click();
    page().press("Escape");
    page().locator("#escape-target").press("Enter");
    EXPECT_EQ(entries(), Json::array({"key:Escape:Escape", "key:Enter:Enter"}));
}

TEST_F(ActionsTest, WaitsForAScriptConditionAndForTheAddress) {
    open("actions.html");
    // The timer lets evaluate() return first, so the wait starts while its condition is still
    // false. By the time of the address check the hash is already set.
    page().evaluate("() => setTimeout(() => { location.hash = 'folder-42'; }, 300)");
    page().wait_for_function("(id) => decodeURIComponent(location.href).includes(id)", "folder-42",
                             10000ms);
    page().wait_for_url([](const std::string& url) { return url.ends_with("#folder-42"); }, 5000ms);
    EXPECT_THAT(page().url(), ::testing::EndsWith("actions.html#folder-42"));
    EXPECT_THROW(page().wait_for_function("() => false", nullptr, 300ms), std::runtime_error);
    EXPECT_THROW(page().wait_for_url([](const std::string&) { return false; }, 300ms),
                 std::runtime_error);
}

TEST_F(ActionsTest, EvaluateReturnsPlainDataAndReportsScriptErrors) {
    open("actions.html");
    // Three forms are accepted: a function with an argument, a bare expression, and an async
    // function whose promise is awaited.
    EXPECT_EQ(page().evaluate("(n) => n * 2", 21), 42);
    EXPECT_EQ(page().evaluate("document.title"), "Actions fixture");
    // In the expected value, {1, "two"} becomes an array because it does not start with a string,
    // while the outer list of name and value pairs becomes an object.
    EXPECT_EQ(page().evaluate("async () => ({ list: [1, 'two'], flag: true })"),
              (Json{{"list", {1, "two"}}, {"flag", true}}));
    EXPECT_THROW(page().evaluate("() => { throw new Error('broken on purpose'); }"),
                 std::runtime_error);
}

TEST_F(ActionsTest, LoadingFailsWithTheBrowsersReason) {
    try {
        // Nothing is expected to listen on this local port, so the failure needs no outside
        // network. Only the prefix of the browser's error is compared, which leaves the exact
        // reason open.
        page().go_to("http://127.0.0.1:1/nothing", 10000ms);
        FAIL() << "a refused address loaded";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("net::ERR_"));
    }
}

TEST_F(ActionsTest, ContextPagesLayOutAtTheRequestedViewport) {
    open("actions.html");
    EXPECT_EQ(page().evaluate("() => [innerWidth, innerHeight]"), Json::array({1400, 900}));
    // Replaces the document without loading an address; an h1 has the heading role without
    // declaring it.
    page().set_content("<h1>Driver works</h1>");
    EXPECT_EQ(page().get_by_role("heading").inner_text(), "Driver works");
}

}  // namespace
}  // namespace kestrabel::testing
