/*
 * Wraps PCRE2 behind Pattern: the constructor compiles a source once, and match runs it using a
 * result block belonging to the calling thread. The offsets returned point into that block, so
 * group_text must read them before the thread's next match, by whichever Pattern.
 */
#include "common/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace kestrabel {
namespace {

// match hands out PCRE2's own offsets as size_t without copying, which needs equal sizes and the
// same marker for an unset group.
static_assert(sizeof(PCRE2_SIZE) == sizeof(size_t) && PCRE2_UNSET == Pattern::UNSET);

// Enough pairs for every built-in pattern; a pattern with more groups is refused at start.
constexpr uint32_t MATCH_PAIRS = 32;

pcre2_code* code_of(void* code) {
    return static_cast<pcre2_code*>(code);
}

// One block per thread, so that matching never allocates.
pcre2_match_data* thread_match_data() {
    struct Holder {
        pcre2_match_data* data = pcre2_match_data_create(MATCH_PAIRS, nullptr);
        ~Holder() { pcre2_match_data_free(data); }
    };
    // Created at a thread's first match and freed when the thread ends.
    thread_local Holder holder;
    return holder.data;
}

}  // namespace

Pattern::Pattern(std::string_view source, Case letter_case, BrokenText broken) {
    uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (letter_case == Case::ignored) options |= PCRE2_CASELESS;
    if (broken == BrokenText::matched_around) options |= PCRE2_MATCH_INVALID_UTF;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                     options, &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error("Bad built-in pattern: " + std::string(source));
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    // The whole match takes one pair, so 32 pairs leave room for 31 groups. With too few pairs
    // PCRE2 returns 0 even for a match, which match would report as nothing found.
    if (groups >= MATCH_PAIRS) {
        // The destructor does not run when the constructor throws.
        pcre2_code_free(code);
        throw std::logic_error("A built-in pattern has too many groups: " + std::string(source));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT matching is only slower
    code_ = code;
}

Pattern::~Pattern() {
    pcre2_code_free(code_of(code_));
}

const size_t* Pattern::match(std::string_view subject, size_t start) const {
    pcre2_match_data* data = thread_match_data();
    const int found = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                  subject.size(), start, 0, data, nullptr);
    // Errors are negative, like "no match", so both come back as nullptr.
    return found > 0 ? pcre2_get_ovector_pointer(data) : nullptr;
}

std::string_view group_text(std::string_view subject, const size_t* offsets, int group) {
    // Group n has its start at 2n and its end at 2n + 1; group 0 is the whole match.
    if (offsets[2 * group] == Pattern::UNSET) return {};
    return subject.substr(offsets[2 * group], offsets[2 * group + 1] - offsets[2 * group]);
}

}  // namespace kestrabel
