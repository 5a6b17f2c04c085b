#pragma once
#include <cstddef>
#include <string_view>

namespace kestrabel {

// A regular expression over UTF-8 text in which letters, digits and word boundaries are
// Unicode's (\w, \d, \b and \s know every script). Compiled once, matched from any thread
// without allocating.
class Pattern {
public:
    enum class Case { sensitive, ignored };
    // Text that is not UTF-8: either nothing matches, or the valid stretches around the
    // broken bytes are matched as they are.
    enum class BrokenText { never_matches, matched_around };

    explicit Pattern(std::string_view source, Case letter_case = Case::sensitive,
                     BrokenText broken = BrokenText::never_matches);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Byte offsets of the first match at or after start: pairs for the whole match and each
    // group, UNSET for a group that took no part; nullptr when nothing matches. Valid until
    // this thread matches again.
    const size_t* match(std::string_view subject, size_t start = 0) const;
    bool search(std::string_view subject) const { return match(subject) != nullptr; }

    static constexpr size_t UNSET = ~static_cast<size_t>(0);

private:
    void* code_;
};

// The text of a group of a match; empty when the group took no part.
std::string_view group_text(std::string_view subject, const size_t* offsets, int group);

}  // namespace kestrabel
