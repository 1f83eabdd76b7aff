#pragma once
// Regular expressions on PCRE2 with match and depth limits, safe on network
// input (no recursion blow-up, bounded work).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Regex {
public:
    enum Options : unsigned { None = 0, CaseInsensitive = 1, DotAll = 2, Multiline = 4 };

    // nullopt when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern, unsigned options = None);

    // Matches anywhere in the subject (use ^...$ to anchor). On a match, fills
    // captures with group 0 followed by each group (empty for unset groups).
    bool search(std::string_view subject, std::vector<std::string>* captures = nullptr) const;
    // True when the whole subject matches.
    bool fullMatch(std::string_view subject, std::vector<std::string>* captures = nullptr) const;
    // Every match in order (an empty match moves one byte on): per match,
    // group 0 followed by each group, nullopt for a group that did not take part.
    std::vector<std::vector<std::optional<std::string>>> searchAll(std::string_view subject) const;
    // Replaces every match; "$1".."$9" in the replacement name groups.
    std::string replaceAll(std::string_view subject, std::string_view replacement) const;
    unsigned captureCount() const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    struct Impl;
    explicit Regex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace platform
