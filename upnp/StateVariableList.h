#pragma once
// A state variable with an allowedValueList.
#include <string>
#include <vector>

#include "upnp/StateVariable.h"

namespace upnp {

class StateVariableList : public StateVariable {
public:
    StateVariableList();

    void empty() override;
    // An independent copy of the other's name, data type and values.
    void copyFromStateVariableList(const StateVariableList& other);

    std::vector<std::string>& list() { return mList; }
    const std::vector<std::string>& list() const { return mList; }

private:
    std::vector<std::string> mList;
};

}  // namespace upnp
