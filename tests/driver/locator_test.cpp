#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "driver/browser_fixture.h"

namespace kestrabel::testing {
namespace {

class LocatorTest : public BrowserTest {
protected:
    // Reads all ids with one script in the page, so the order is the one in which evaluate_all
    // hands over the matches. An element without an id contributes an empty string, so a stray
    // match still makes the list differ from the expected one.
    std::vector<std::string> ids(const Locator& locator) {
        const Json found = locator.evaluate_all("(elements) => elements.map((e) => e.id)");
        return found.get<std::vector<std::string>>();
    }
};

using Ids = std::vector<std::string>;

struct EngineCase {
    const char* description;
    // A function rather than a ready locator, because the table is built without a page and the
    // loop passes in the current one.
    std::function<Locator(const Page&)> locate;
    // Holds the ids in page order and also gives the expected count; an empty list means that
    // nothing may match.
    Ids expected;
};

TEST_F(LocatorTest, EachEngineFindsExactlyTheExpectedElementsInPageOrder) {
    open("locators.html");
    const EngineCase cases[] = {
        {"css", [](const Page& p) { return p.locator("h1, h2"); }, {"title", "subtitle"}},
        {"css inside open shadow root",
         [](const Page& p) { return p.locator("#shadow-button"); },
         {"shadow-button"}},
        {"css does not reach into a closed shadow root",
         [](const Page& p) { return p.locator("#closed-button"); },
         {}},
        {"heading role",
         [](const Page& p) { return p.get_by_role("heading"); },
         {"title", "subtitle"}},
        {"button name from content, exact and whole",
         [](const Page& p) { return p.get_by_role("button", "Save"); },
         {"save"}},
        {"exact name is case-sensitive",
         [](const Page& p) { return p.get_by_role("button", "save"); },
         {}},
        {"name pattern found anywhere",
         [](const Page& p) { return p.get_by_role("button", Regex{"Save"}); },
         {"save", "save-all"}},
        {"name pattern with flags",
         [](const Page& p) {
             return p.get_by_role("button", Regex{"filter ASSETS", "i"});
         },
         {"filter", "chosen"}},
        {"explicit role with aria-label",
         [](const Page& p) { return p.get_by_role("button", "Filter assets by type"); },
         {"filter"}},
        {"name from content across children",
         [](const Page& p) {
             return p.get_by_role("button", Regex{"^All types\\s+Filter assets by type$"});
         },
         {"chosen"}},
        {"submit input named by its value",
         [](const Page& p) { return p.get_by_role("button", "Send now"); },
         {"submit"}},
        {"searchbox named by aria-labelledby",
         [](const Page& p) { return p.get_by_role("searchbox", "Search"); },
         {"search"}},
        {"all searchboxes",
         [](const Page& p) { return p.get_by_role("searchbox"); },
         {"search", "search-two"}},
        {"textbox named by label for",
         [](const Page& p) { return p.get_by_role("textbox", "Full name"); },
         {"full-name"}},
        {"textbox named by wrapping label",
         [](const Page& p) { return p.get_by_role("textbox", "Email address"); },
         {"email"}},
        {"image named by alt",
         [](const Page& p) { return p.get_by_role("img", "Company logo"); },
         {"logo"}},
        {"link named by title when content is empty",
         [](const Page& p) { return p.get_by_role("link", "Go home"); },
         {"home"}},
        {"options, white space collapsed",
         [](const Page& p) { return p.get_by_role("option", "PDF print"); },
         {"pdf-print"}},
        {"option list",
         [](const Page& p) { return p.get_by_role("option"); },
         {"png", "pdf", "pdf-print"}},
        {"grid role", [](const Page& p) { return p.get_by_role("grid"); }, {"grid"}},
        {"role inside open shadow root",
         [](const Page& p) { return p.get_by_role("button", "Shadow action"); },
         {"shadow-button"}},
        {"hidden elements have no role (display, aria-hidden, visibility)",
         [](const Page& p) { return p.get_by_role("button", "Hidden action"); },
         {"zero-size"}},
        {"text pattern gives the smallest element",
         [](const Page& p) { return p.get_by_text(Regex{"^No (?:compatible )?files to show$"}); },
         {"empty", "empty-compatible"}},
        {"text pattern inside open shadow root",
         [](const Page& p) { return p.get_by_text(Regex{"Deep text"}); },
         {"shadow-text"}},
        {"text pattern with no match",
         [](const Page& p) { return p.get_by_text(Regex{"^zzz$"}); },
         {}},
        {"test id",
         [](const Page& p) { return p.get_by_test_id("cdo-action-menu-item-download"); },
         {"download-1", "download-2"}},
        {"test id inside open shadow root",
         [](const Page& p) { return p.get_by_test_id("shadow-tag"); },
         {"shadow-tag"}},
        {"nesting inside another locator",
         [](const Page& p) {
             return p.locator(".cdo-ListItem[data-element-id=\"urn:aaid:sc:US:2\"]")
                 .get_by_test_id("cdo-action-menu-item-download");
         },
         {"download-2"}},
        {"nesting a locator inside a locator",
         [](const Page& p) {
             return p.get_by_role("grid").locator(
                 p.get_by_test_id("cdo-action-menu-item-download"));
         },
         {"download-1", "download-2"}},
        {"and of two locators",
         [](const Page& p) { return p.get_by_role("button").matching(p.locator("#chosen")); },
         {"chosen"}},
        {"and with nothing in common",
         [](const Page& p) { return p.get_by_role("button").matching(p.locator("#logo")); },
         {}},
        {"visible keeps rendered elements (aria-hidden ones are still drawn)",
         [](const Page& p) { return p.locator("[id^=hidden], #zero-size, #save").visible(); },
         {"save", "hidden-aria"}},
        {"first and last",
         [](const Page& p) { return p.get_by_role("heading").last(); },
         {"subtitle"}},
        {"nth beyond the matches",
         [](const Page& p) { return p.get_by_role("heading").nth(5); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const Locator locator = c.locate(page());
        EXPECT_EQ(ids(locator), c.expected);
        EXPECT_EQ(locator.count(), static_cast<int>(c.expected.size()));
    }
    // Read together in one exchange, every locator finds what it finds alone.
    std::vector<Locator> locators;
    for (const auto& c : cases)
        locators.push_back(c.locate(page()));
    const Json together = page().evaluate_all(
        locators, "(matches, suffix) => matches.map((found) => found.map((e) => e.id + suffix))",
        "/");
    ASSERT_EQ(together.size(), std::size(cases));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].description);
        Ids expected;
        for (const auto& id : cases[index].expected)
            expected.push_back(id + "/");
        EXPECT_EQ(together[index].get<Ids>(), expected);
    }
    // A locator belongs to its page: another page never reads it.
    const Page other = context_->new_page();
    EXPECT_THROW(other.evaluate_all({locators[0]}, "(matches) => matches.length"),
                 std::invalid_argument);
    other.close();
}

TEST_F(LocatorTest, AllGivesOneLocatorPerMatchInPageOrder) {
    open("locators.html");
    std::vector<std::string> names;
    // Each row locator must stand for its own match: were it to cover all rows, ".cdo-name" would
    // find three elements and inner_text() would refuse them.
    for (const Locator& row : page().locator(".cdo-ListItem").all()) {
        names.push_back(row.locator(".cdo-name").inner_text());
    }
    EXPECT_EQ(names, (Ids{"One", "Two", "Three"}));
    // No match gives an empty list, not an exception or a wait that fails.
    EXPECT_TRUE(page().locator(".absent").all().empty());
}

TEST_F(LocatorTest, SingleElementActionsRefuseSeveralMatches) {
    open("locators.html");
    const Locator two = page().get_by_role("heading");
    // Wrapped in functions so that one loop can run them all and each gets its own try block.
    // Capturing by reference is sound because they run while "two" still exists.
    const std::function<void()> actions[] = {
        [&] { two.click(10000ms); },
        [&] { two.inner_text(10000ms); },
        [&] { two.get_attribute("id", 10000ms); },
        [&] { two.is_visible(); },
        [&] { two.evaluate("(e) => e.id", nullptr, 10000ms); },
    };
    for (const auto& action : actions) {
        try {
            action();
            // ADD_FAILURE records the failure and goes on, so the remaining actions are still
            // tried.
            ADD_FAILURE() << "an action on two elements went through";
        } catch (const std::runtime_error& error) {
            // The count in the text tells this refusal from a timeout, which is also reported as a
            // std::runtime_error.
            EXPECT_THAT(error.what(), ::testing::HasSubstr("matches 2 elements"));
            EXPECT_THAT(error.what(), ::testing::HasSubstr("role=heading"));
        }
    }
}

TEST_F(LocatorTest, CountNeverWaitsAndIsZeroWithoutMatches) {
    open("locators.html");
    // A steady clock is not moved by changes to the system time. Both calls below share the one
    // limit of 15 seconds.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(page().get_by_role("button", "No such button").count(), 0);
    // The script runs even without matches and receives an empty array, whose length is 0.
    EXPECT_EQ(page().locator("#nothing-here").evaluate_all("(e) => e.length"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
}

TEST_F(LocatorTest, ReadingsOfOneElement) {
    open("locators.html");
    EXPECT_EQ(page().locator("#full-name").input_value(), "Ada");
    EXPECT_EQ(page().get_by_role("heading", "Your files").inner_text(), "Your files");
    EXPECT_EQ(page().locator("#filter svg").inner_text(), "");  // SVG has no innerText
    EXPECT_EQ(page().locator("#pdf").get_attribute("aria-disabled"), "true");
    // A missing attribute is nullopt, which keeps it apart from an attribute that is present but
    // empty.
    EXPECT_EQ(page().locator("#png").get_attribute("aria-disabled"), std::nullopt);
    // This is the option with aria-disabled="true" from above, while #png lacks the attribute and
    // counts as enabled.
    EXPECT_FALSE(page().locator("#pdf").is_enabled());
    EXPECT_TRUE(page().locator("#png").is_enabled());
    EXPECT_TRUE(page().locator("#save").is_visible());
    EXPECT_FALSE(page().locator("#hidden-display").is_visible());
    // An element that does not exist is simply not visible; the call answers false and does not
    // throw.
    EXPECT_FALSE(page().locator("#not-there").is_visible());
    // The grid is not scrolled, so the sum is 0 + 7. The argument has to arrive as a number: as a
    // string, JavaScript would join the two into "07".
    EXPECT_EQ(page().locator("#grid").evaluate("(e, arg) => e.scrollTop + arg", 7), 7);
    // The parentheses make the braces an object literal; without them they would be the function
    // body and nothing would be returned.
    const Json record = page().locator("#logo").evaluate(
        "(e) => ({ tag: e.localName, alt: e.alt, wide: e.width > 5 })");
    EXPECT_EQ(record, (Json{{"tag", "img"}, {"alt", "Company logo"}, {"wide", true}}));
    EXPECT_EQ(page().title(), "Locator fixture");
}

TEST_F(LocatorTest, TimeoutNamesTheOperationTheLocatorAndTheLimit) {
    open("locators.html");
    try {
        page().get_by_role("button", "Never there").click(300ms);
        // FAIL() leaves the test at once, so the two checks after the try block are skipped if the
        // click succeeds.
        FAIL() << "the click did not time out";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_THAT(text, ::testing::HasSubstr("click"));
        EXPECT_THAT(text, ::testing::HasSubstr("role=button[name=\"Never there\"]"));
        EXPECT_THAT(text, ::testing::HasSubstr("300 ms"));
    }
    // The element exists but stays hidden, so this covers a wait that runs out although the
    // selector matches.
    EXPECT_THROW(page().locator("#hidden-display").wait_for_visible(300ms), std::runtime_error);
    EXPECT_THROW(page().locator("#save").input_value(300ms), std::runtime_error);
}

TEST_F(LocatorTest, LocatorsAreLazyAndFollowTheDocument) {
    open("locators.html");
    // Made before the button exists and used unchanged to the end; its count goes 0, 1, 0 as the
    // document changes.
    const Locator added = page().get_by_role("button", "Added later");
    EXPECT_EQ(added.count(), 0);
    page().evaluate(
        "() => { const b = document.createElement('button'); b.textContent = 'Added later';"
        " document.body.appendChild(b); }");
    EXPECT_EQ(added.count(), 1);
    // Loading the page again discards the button added by script. Finding "Save" afterwards shows
    // that the last 0 comes from a loaded page and not from a blank one.
    page().go_to(server_->fixture("locators.html"));
    EXPECT_EQ(added.count(), 0);
    EXPECT_EQ(page().get_by_role("button", "Save").count(), 1);
}

}  // namespace
}  // namespace kestrabel::testing
