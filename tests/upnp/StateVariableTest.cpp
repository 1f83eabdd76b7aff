/*
 * Checks how a state variable classifies its written data type, what kind each variable class
 * reports, how a range reads its bounds from text and what empty() keeps, and that a copied list
 * variable owns its own list.
 */
#include <gtest/gtest.h>

#include "upnp/StateVariable.h"
#include "upnp/StateVariableList.h"
#include "upnp/StateVariableRange.h"

namespace {

using upnp::StateVariable;

TEST(StateVariable, DataTypeClassFromTheWrittenType) {
    const struct {
        std::optional<std::string> written;
        std::int32_t dataType;
    } cases[] = {
        {"ui1", StateVariable::kDataTypeNumeric},       {"i4", StateVariable::kDataTypeNumeric},
        {"fixed14.4", StateVariable::kDataTypeNumeric}, {"boolean", StateVariable::kDataTypeNumeric},
        {"string", StateVariable::kDataTypeString},     {"char", StateVariable::kDataTypeString},
        {"String", StateVariable::kDataTypeOther},  // exact, case-sensitive
        {"dateTime", StateVariable::kDataTypeOther},    {"uri", StateVariable::kDataTypeOther},
        {"bin.base64", StateVariable::kDataTypeOther},  {std::nullopt, StateVariable::kDataTypeOther},
    };
    for (const auto& c : cases) {
        StateVariable variable;
        variable.setDataTypeString(c.written);
        EXPECT_EQ(variable.dataType(), c.dataType) << c.written.value_or("(none)");
    }
}

TEST(StateVariable, KindsAndEmptyKeepTheName) {
    upnp::StateVariableRange range;
    EXPECT_EQ(StateVariable().variableType(), StateVariable::kPlain);
    EXPECT_EQ(upnp::StateVariableList().variableType(), StateVariable::kList);
    EXPECT_EQ(range.variableType(), StateVariable::kRange);

    range.setName("Volume");
    range.setDataTypeString("ui2");
    // A leading space, a sign and trailing text are tolerated: " -5" gives -5 and "+100 dB" gives
    // 100, while "none" with no digits gives 0.
    range.setMinWithString(" -5");
    range.setMaxWithString("+100 dB");
    EXPECT_EQ(range.min(), -5);
    EXPECT_EQ(range.max(), 100);
    range.setMaxWithString("none");
    EXPECT_EQ(range.max(), 0);

    // Set to a nonzero value first, so the 0 after empty() shows a reset.
    range.setMax(9);
    // Clears the data type and both bounds but keeps the name.
    range.empty();
    EXPECT_EQ(range.name(), "Volume");
    EXPECT_EQ(range.dataType(), StateVariable::kDataTypeOther);
    EXPECT_EQ(range.min(), 0);
    EXPECT_EQ(range.max(), 0);
}

TEST(StateVariable, CopiedListIsIndependentOfItsSource) {
    upnp::StateVariableList source;
    source.setName("TransportState");
    source.setDataTypeString("string");
    source.list() = {"PLAYING", "STOPPED"};

    upnp::StateVariableList copy;
    // After the copy, erasing from the copy's list leaves the source with both entries; name, data
    // type and kind carry over.
    copy.copyFromStateVariableList(source);
    copy.list().erase(copy.list().begin());
    EXPECT_EQ(copy.name(), "TransportState");
    EXPECT_EQ(copy.dataType(), StateVariable::kDataTypeString);
    EXPECT_EQ(copy.list(), std::vector<std::string>({"STOPPED"}));
    EXPECT_EQ(source.list(), std::vector<std::string>({"PLAYING", "STOPPED"}));
    EXPECT_EQ(copy.variableType(), StateVariable::kList);
}

}  // namespace
