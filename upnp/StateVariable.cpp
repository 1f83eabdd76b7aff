/*
 * Sorts a state variable's dataType text into numeric, string or other, and keeps that class in
 * step with the stored text, since construction, empty and copying all set the text through
 * setDataTypeString.
 */
#include "upnp/StateVariable.h"

#include <array>
#include <string_view>

namespace upnp {

namespace {

// UPnP Device Architecture 1.1, section 2.5, table 2-4: the types whose
// values are numbers (boolean included, since it is sent as 0 or 1).
constexpr std::array<std::string_view, 13> kNumericTypes = {
    "ui1", "ui2", "ui4", "i1", "i2", "i4", "int", "r4", "r8", "number", "fixed14.4", "float", "boolean"};
constexpr std::array<std::string_view, 2> kTextTypes = {"char", "string"};

std::int32_t DataTypeOf(const std::optional<std::string>& text) {
    if (!text) return StateVariable::kDataTypeOther;
    for (auto type : kNumericTypes)
        if (*text == type) return StateVariable::kDataTypeNumeric;
    for (auto type : kTextTypes)
        if (*text == type) return StateVariable::kDataTypeString;
    return StateVariable::kDataTypeOther;
}

}  // namespace

StateVariable::StateVariable() { StateVariable::empty(); }

void StateVariable::empty() { setDataTypeString(std::nullopt); }

void StateVariable::setDataTypeString(std::optional<std::string> text) {
    // Classified before the move below, which would leave text unusable; "r8" gives
    // kDataTypeNumeric, while "String" matches nothing and gives kDataTypeOther.
    mDataType = DataTypeOf(text);
    mDataTypeString = std::move(text);
}

void StateVariable::copyFromStateVariable(const StateVariable& other) {
    mName = other.mName;
    // Passed through the setter so dataType is derived again; this object keeps its own
    // variableType.
    setDataTypeString(other.mDataTypeString);
}

}  // namespace upnp
