/*
 * Wraps PCRE2 so that every match runs under bounded work. compile builds an Impl owning the
 * compiled pattern and a match context that carries the limits. Each query makes fresh match data
 * sized from the pattern, runs Impl::match and copies the groups out of the offset vector.
 * searchAll and replaceAll repeat the match from a moving start, stepping one byte past each empty
 * match so the loop ends.
 */
#include "platform/core/Regex.h"

// This must be defined before pcre2.h is included, to select the 8-bit code-unit functions used
// here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace platform {
namespace {

// Bounds on the work of one match, so a pattern meeting hostile input (nested
// quantifiers on a long near-match) gives up instead of running for hours.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
// PCRE2 counts the heap limit in kibibytes.
constexpr uint32_t kHeapLimitKiB = 20'000;

}  // namespace

// Owns the compiled pattern and its match context, and frees both, whichever were made.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Impl() {
        if (context) pcre2_match_context_free(context);
        if (code) pcre2_code_free(code);
    }

    // Returns the number of filled pairs (> 0) on a match, 0 on no match or
    // when a limit was hit; ovector holds the offsets.
    int match(std::string_view subject, size_t start, uint32_t flags, pcre2_match_data* data) const {
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, flags, data,
                             context);
        // Every negative result, including a hit limit, reads as no match, so callers cannot tell
        // the two apart.
        return rc > 0 ? rc : 0;
    }
};

namespace {

// Writes groups + 1 entries, group 0 first. A group that took no part becomes an empty string. For
// example, "(a)|(b)" on "b" gives "b", "", "b".
void fillCaptures(std::string_view subject, pcre2_match_data* data, unsigned groups,
                  std::vector<std::string>* captures) {
    if (!captures) return;
    captures->clear();
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    uint32_t pairs = pcre2_get_ovector_count(data);
    for (unsigned i = 0; i <= groups; ++i) {
        if (i >= pairs || ovector[2 * i] == PCRE2_UNSET) {
            captures->emplace_back();
        } else {
            captures->emplace_back(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
        }
    }
}

struct MatchData {
    // The match data may be null when allocation fails; every caller checks for this before
    // matching.
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* data;
};

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, unsigned options) {
    uint32_t flags = 0;
    if (options & CaseInsensitive) flags |= PCRE2_CASELESS;
    if (options & DotAll) flags |= PCRE2_DOTALL;
    if (options & Multiline) flags |= PCRE2_MULTILINE;
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    auto impl = std::make_unique<Impl>();
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                               &errorOffset, nullptr);
    // On either early return the unique_ptr frees whatever Impl already holds.
    if (!impl->code) return std::nullopt;
    impl->context = pcre2_match_context_create(nullptr);
    if (!impl->context) return std::nullopt;
    pcre2_set_match_limit(impl->context, kMatchLimit);
    pcre2_set_depth_limit(impl->context, kDepthLimit);
    pcre2_set_heap_limit(impl->context, kHeapLimitKiB);
    return Regex(std::move(impl));
}

Regex::Regex(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

unsigned Regex::captureCount() const {
    uint32_t count = 0;
    // The status is not checked; the count stays 0 if the query fails.
    pcre2_pattern_info(_impl->code, PCRE2_INFO_CAPTURECOUNT, &count);
    return count;
}

bool Regex::search(std::string_view subject, std::vector<std::string>* captures) const {
    MatchData match(_impl->code);
    if (!match.data || !_impl->match(subject, 0, 0, match.data)) return false;
    fillCaptures(subject, match.data, captureCount(), captures);
    return true;
}

bool Regex::fullMatch(std::string_view subject, std::vector<std::string>* captures) const {
    MatchData match(_impl->code);
    // ANCHORED pins the match to offset 0 and ENDANCHORED pins it to the end, so only the whole
    // subject matches.
    if (!match.data || !_impl->match(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, match.data)) return false;
    fillCaptures(subject, match.data, captureCount(), captures);
    return true;
}

std::vector<std::vector<std::optional<std::string>>> Regex::searchAll(std::string_view subject) const {
    std::vector<std::vector<std::optional<std::string>>> matches;
    MatchData match(_impl->code);
    if (!match.data) return matches;
    const unsigned groups = captureCount();
    size_t start = 0;
    // Allowing start to equal the size lets an empty match at the very end count.
    while (start <= subject.size() && _impl->match(subject, start, 0, match.data)) {
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
        const uint32_t pairs = pcre2_get_ovector_count(match.data);
        std::vector<std::optional<std::string>> groupsOfMatch;
        for (unsigned i = 0; i <= groups; ++i) {
            if (i >= pairs || ovector[2 * i] == PCRE2_UNSET) {
                groupsOfMatch.emplace_back(std::nullopt);
            } else {
                groupsOfMatch.emplace_back(
                    std::string(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i])));
            }
        }
        matches.push_back(std::move(groupsOfMatch));
        // An empty match moves on one byte. For example, "x*" on "ab" matches empty at 0, 1 and 2,
        // then start 3 exceeds the size and the loop stops: three matches.
        start = ovector[1] > ovector[0] ? ovector[1] : ovector[1] + 1;
    }
    return matches;
}

std::string Regex::replaceAll(std::string_view subject, std::string_view replacement) const {
    MatchData match(_impl->code);
    if (!match.data) return std::string(subject);
    unsigned groups = captureCount();
    std::string out;
    std::vector<std::string> captures;
    size_t position = 0;  // first subject byte not yet copied
    size_t start = 0;     // where the next search begins
    while (start <= subject.size()) {
        if (!_impl->match(subject, start, 0, match.data)) break;
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
        size_t matchStart = ovector[0], matchEnd = ovector[1];
        fillCaptures(subject, match.data, groups, &captures);
        out.append(subject.substr(position, matchStart - position));
        for (size_t i = 0; i < replacement.size(); ++i) {
            char c = replacement[i];
            // Only one digit is read, so "$12" is group 1 followed by "2". A group number above
            // the count inserts nothing. "$$" gives "$", and a "$" before any other character or
            // at the end is copied as is.
            if (c == '$' && i + 1 < replacement.size()) {
                char next = replacement[i + 1];
                if (next >= '0' && next <= '9') {
                    unsigned group = static_cast<unsigned>(next - '0');
                    if (group <= groups) out += captures[group];
                    ++i;
                    continue;
                }
                if (next == '$') {
                    out += '$';
                    ++i;
                    continue;
                }
            }
            out += c;
        }
        position = matchEnd;
        if (matchEnd == matchStart) {
            // An empty match: keep the next byte and move past it, or we would match here forever.
            if (matchEnd < subject.size()) out += subject[matchEnd];
            // The byte just copied is skipped when copying resumes.
            position = matchEnd + 1;
            start = matchEnd + 1;
        } else {
            start = matchEnd;
        }
    }
    // Copies the text after the last match, or the whole subject when nothing matched.
    if (position < subject.size()) out.append(subject.substr(position));
    return out;
}

}  // namespace platform
