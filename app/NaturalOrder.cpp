/*
 * Orders names by comparing digit runs by numeric value and other characters case-folded, then
 * breaks ties by leading zeros and finally by raw bytes, so naturalNameLess is a strict total
 * order.
 */
#include "app/NaturalOrder.h"

#include <cctype>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// <0, 0, >0 as a stands before, with or after b under the natural rules.
int compareNatural(std::string_view a, std::string_view b, int& zeroTieBreak) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Leading zeros are skipped and counted, so "007" and "7" compare as the same value.
            std::size_t zerosA = 0, zerosB = 0;
            while (i < a.size() && a[i] == '0') ++i, ++zerosA;
            while (j < b.size() && b[j] == '0') ++j, ++zerosB;
            std::size_t endA = i, endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            // Without leading zeros the longer run is the larger number; runs
            // of one length compare digit by digit.
            if (endA - i != endB - j) return endA - i < endB - j ? -1 : 1;
            // With no leading zeros left, runs of equal length compare by value when compared as
            // text.
            if (int c = a.substr(i, endA - i).compare(b.substr(j, endB - j)); c != 0) return c;
            // Only the first run whose zero counts differ is kept: "a1" stands before "a01", since
            // it has 0 leading zeros against 1.
            if (zeroTieBreak == 0 && zerosA != zerosB) zeroTieBreak = zerosA < zerosB ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        const char ca = folded(a[i]), cb = folded(b[j]);
        if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
        ++i;
        ++j;
    }
    // A name that is a prefix of the other, under these rules, stands first.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

bool naturalNameLess(std::string_view a, std::string_view b) {
    int zeroTieBreak = 0;
    if (int c = compareNatural(a, b, zeroTieBreak); c != 0) return c < 0;
    if (zeroTieBreak != 0) return zeroTieBreak < 0;
    return a < b;
}
