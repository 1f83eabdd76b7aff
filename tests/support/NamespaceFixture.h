#pragma once
// A GoogleTest fixture whose tests run on the local side of a network
// namespace pair made for each test; skipped where namespaces cannot be made
// (no root). A derived SetUp calls this one first and returns when stopped().
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/NetNamespace.h"

namespace testsupport {

class NamespacePairTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        pair = NetNamespacePair::Create(&reason);
        if (!pair) GTEST_SKIP() << reason;
        inside = std::make_unique<NetNamespacePair::Enter>(*pair, NetNamespacePair::Side::Local);
        ASSERT_TRUE(inside->ok());
    }
    void TearDown() override {
        inside.reset();
        pair.reset();  // stops the peers left, deletes the namespaces
    }

    // The base SetUp skipped or failed the test.
    static bool stopped() { return IsSkipped() || HasFatalFailure(); }

    TempDir temp;
    std::unique_ptr<NetNamespacePair> pair;
    std::unique_ptr<NetNamespacePair::Enter> inside;
};

}  // namespace testsupport
