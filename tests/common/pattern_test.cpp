/*
 * Exercises Pattern on UTF-8 text through its two ways of matching. search() answers yes or no,
 * while match() returns offsets into the subject, or null when nothing is found, and group_text()
 * turns those offsets into the text of a group. The last test shares one Pattern among several
 * threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/pattern.h"

namespace kestrabel {
namespace {

TEST(Pattern, WordsLettersAndCaseAreUnicodes) {
    struct Case {
        const char* source;
        Pattern::Case letter_case;
        const char* subject;
        bool matches;
    };
    // A word boundary needs a word character on one side only. The Arabic digit is a word
    // character, so it joins with ai and hides the boundary; the no-break space is not. Ignoring
    // case has to pair Ü with ü as well, beyond ASCII.
    const Case cases[] = {
        {"^PNG\\b", Pattern::Case::ignored, "png export", true},
        {"^PNG\\b", Pattern::Case::ignored, "PNGé", false},  // é is a letter, so no boundary
        {"^PNG\\b", Pattern::Case::sensitive, "png", false},
        {"\\bai\\b", Pattern::Case::sensitive, "\u0663ai", false},  // an Arabic-Indic digit
        {"\\bai\\b", Pattern::Case::sensitive, "\u00a0ai", true},   // a no-break space
        {"^\\w+$", Pattern::Case::sensitive, "Entwürfe", true},
        {"^ENTWÜRFE$", Pattern::Case::ignored, "entwürfe", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " on " + c.subject);
        EXPECT_EQ(Pattern(c.source, c.letter_case).search(c.subject), c.matches);
    }
}

TEST(Pattern, BrokenTextMatchesOnlyWhenAskedTo) {
    // FF and FE never occur in UTF-8. By default they spoil the whole subject, although the word
    // after them is intact.
    const std::string broken = "\xff\xfe png";
    EXPECT_FALSE(Pattern("\\bpng\\b").search(broken));
    EXPECT_TRUE(Pattern("\\bpng\\b", Pattern::Case::sensitive, Pattern::BrokenText::matched_around)
                    .search(broken));
}

TEST(Pattern, OffsetsOfGroupsAndLaterStarts) {
    const Pattern pattern("(a)|(b)");
    const std::string_view subject = "xxbxa";
    const size_t* offsets = pattern.match(subject);
    ASSERT_NE(offsets, nullptr);
    // The whole match starts at offsets[0] and group 1 at offsets[2]. The b at index 2 matches
    // through group 2, so group 1 is unset and its text is empty.
    EXPECT_EQ(offsets[0], 2u);
    EXPECT_EQ(offsets[2], Pattern::UNSET);
    EXPECT_EQ(group_text(subject, offsets, 1), "");
    EXPECT_EQ(group_text(subject, offsets, 2), "b");
    // Starting at 3 skips the b and finds the a at index 4. A start at 5, the end of the text, is
    // allowed and finds nothing.
    offsets = pattern.match(subject, 3);
    ASSERT_NE(offsets, nullptr);
    EXPECT_EQ(group_text(subject, offsets, 1), "a");
    EXPECT_EQ(pattern.match(subject, 5), nullptr);
}

TEST(Pattern, RefusesABrokenBuiltInPattern) {
    EXPECT_THROW(Pattern("(unclosed"), std::logic_error);
}

// Each thread matches into its own block: results never cross.
TEST(Pattern, MatchesFromManyThreadsAtOnce) {
    const Pattern pattern("([0-9]+)");
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed; they are read after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pattern, &wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                // Thread 1 uses 10000 to 11999 and thread 2 starts at 20000, so a result from
                // another thread can never look right.
                const std::string subject = "n" + std::to_string(t * 10000 + i);
                const size_t* offsets = pattern.match(subject);
                if (offsets == nullptr ||
                    group_text(subject, offsets, 1) != std::to_string(t * 10000 + i)) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int count : wrong)
        EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace kestrabel
