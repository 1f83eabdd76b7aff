/*
 * Gives a list variable the kList type, and clears its values whenever the base data type is
 * cleared.
 */
#include "upnp/StateVariableList.h"

namespace upnp {

StateVariableList::StateVariableList() {
    setVariableType(kList);
    StateVariableList::empty();
}

void StateVariableList::empty() {
    StateVariable::empty();
    mList.clear();
}

void StateVariableList::copyFromStateVariableList(const StateVariableList& other) {
    copyFromStateVariable(other);
    mList = other.mList;
}

}  // namespace upnp
