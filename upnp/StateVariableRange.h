#pragma once
// A state variable with an allowedValueRange (the step is not kept).
#include <cstdint>
#include <string_view>

#include "upnp/StateVariable.h"

namespace upnp {

class StateVariableRange : public StateVariable {
public:
    StateVariableRange();

    void empty() override;
    // The text read as a signed whole number; 0 without digits.
    void setMinWithString(std::string_view text);
    void setMaxWithString(std::string_view text);
    void copyFromStateVariableRange(const StateVariableRange& other);

    std::int32_t min() const { return mMin; }
    void setMin(std::int32_t value) { mMin = value; }
    std::int32_t max() const { return mMax; }
    void setMax(std::int32_t value) { mMax = value; }

private:
    std::int32_t mMin = 0;
    std::int32_t mMax = 0;
};

}  // namespace upnp
