/*
 * Keeps a range variable's bounds as whole numbers, set directly or read from text by
 * IntegerValue. The constructor and empty reset both bounds to 0 and clear the base data type.
 */
#include "upnp/StateVariableRange.h"

#include "upnp/UPnPExtentions.h"

namespace upnp {

StateVariableRange::StateVariableRange() {
    setVariableType(kRange);
    StateVariableRange::empty();
}

void StateVariableRange::empty() {
    StateVariable::empty();
    mMin = 0;
    mMax = 0;
}

void StateVariableRange::setMinWithString(std::string_view text) { mMin = IntegerValue(text); }

void StateVariableRange::setMaxWithString(std::string_view text) { mMax = IntegerValue(text); }

void StateVariableRange::copyFromStateVariableRange(const StateVariableRange& other) {
    copyFromStateVariable(other);
    mMin = other.mMin;
    mMax = other.mMax;
}

}  // namespace upnp
