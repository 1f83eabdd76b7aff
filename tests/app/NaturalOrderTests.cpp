/*
 * Checks naturalNameLess as a std::sort comparator on names a directory listing may return in any
 * order. Digit runs compare by numeric value and letters compare without case. The final check,
 * false for equal names, confirms the strict ordering that sort requires.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/NaturalOrder.h"

// Each row: names as readdir may give them, and the order a file manager shows.
TEST(NaturalOrder, SortsNamesAsAFileManagerDoes) {
    struct Row {
        const char* name;
        std::vector<std::string> given, expected;
    };
    const std::vector<Row> rows = {
        {"numbers by value",
         {"img10.jpg", "img2.jpg", "img1.jpg", "img07.jpg"},
         {"img1.jpg", "img2.jpg", "img07.jpg", "img10.jpg"}},
        {"camera card",
         {"DSC_0100.JPG", "DSC_0099.JPG", "DSC_1000.JPG"},
         {"DSC_0099.JPG", "DSC_0100.JPG", "DSC_1000.JPG"}},
        {"letters without case", {"b.jpg", "A.jpg", "a2.jpg", "B1.jpg"}, {"A.jpg", "a2.jpg", "b.jpg", "B1.jpg"}},
        {"several runs",
         {"2024-12-3 x.jpg", "2024-2-10 x.jpg", "2024-2-9 x.jpg"},
         {"2024-2-9 x.jpg", "2024-2-10 x.jpg", "2024-12-3 x.jpg"}},
        {"leading zeros after equal value",
         {"img010.jpg", "img10.jpg", "img9.jpg"},
         {"img9.jpg", "img10.jpg", "img010.jpg"}},
        {"prefix first", {"img1a.jpg", "img1.jpg"}, {"img1.jpg", "img1a.jpg"}},
        {"huge numbers",
         {"p99999999999999999999999.jpg", "p100000000000000000000000.jpg"},
         {"p99999999999999999999999.jpg", "p100000000000000000000000.jpg"}},
    };
    // When two runs have equal value, the one with more leading zeros sorts later, so img10 comes
    // before img010. Runs of 24 digits, beyond any 64-bit integer, still compare by value.
    for (const Row& row : rows) {
        std::vector<std::string> names = row.given;
        std::sort(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return naturalNameLess(a, b); });
        EXPECT_EQ(names, row.expected) << row.name;
    }
    EXPECT_FALSE(naturalNameLess("same", "same"));
}
