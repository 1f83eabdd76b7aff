/*
 * Checks that an observer may read the value and remove itself during its own notification.
 */
#include <gtest/gtest.h>

#include "platform/core/Observable.h"

namespace {

TEST(Observable, ObserverMayRemoveItselfAndReadTheValue) {
    platform::Observable<int> value(1);
    std::vector<int> seen;
    // The callback captures the token by reference, so it sees the value assigned after
    // addObserver returns.
    platform::Observable<int>::Token token = 0;
    token = value.addObserver([&](const int& v) {
        seen.push_back(v + value.get());  // reading inside the callback must not deadlock
        value.removeObserver(token);
    });
    value.set(2);
    value.set(3);
    // Only the first set notifies: 2 plus the read value 2 gives 4.
    EXPECT_EQ(seen, std::vector<int>{4});
    EXPECT_EQ(value.observerCount(), 0u);
}

}  // namespace
