/*
 * Tests the random helpers with a scripted source and with the system source.
 */
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "platform/core/Random.h"

namespace {

TEST(Random, UniformRejectsTheBiasedTailOfScriptedDraws) {
    // For a bound of 3 the lowest 2^32 % 3 == 1 draw is rejected.
    std::deque<std::uint32_t> draws = {0, 7, 0xFFFFFFFFu};
    platform::SetRandomSourceForTesting([&] {
        auto value = draws.front();
        draws.pop_front();
        return value;
    });
    EXPECT_EQ(platform::RandomUniform(3), 7u % 3);
    EXPECT_EQ(platform::RandomUniform(3), 0xFFFFFFFFu % 3);
    EXPECT_EQ(platform::RandomUniform(0), 0u);
    EXPECT_EQ(platform::RandomUniform(1), 0u);
    platform::SetRandomSourceForTesting([] { return 0xFFFFFFFFu; });
    // Even the largest draw must map below 1.0.
    EXPECT_LT(platform::RandomDouble(), 1.0);
    // Clears the scripted source so later tests draw from the system one.
    platform::SetRandomSourceForTesting(nullptr);
}

TEST(Random, SystemSourceVaries) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 16; ++i) seen.insert(platform::RandomUInt32());
    // Allows at most one repeat among 16 draws.
    EXPECT_GT(seen.size(), 14u);
    for (int i = 0; i < 100; ++i) EXPECT_LT(platform::RandomUniform(10), 10u);
}

}  // namespace
