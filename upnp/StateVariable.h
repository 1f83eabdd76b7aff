#pragma once
// One state variable of a service, as its SCPD's serviceStateTable declares it
// (UPnP Device Architecture 1.1, section 2.5).
#include <cstdint>
#include <optional>
#include <string>

namespace upnp {

class StateVariable {
public:
    // variableType codes.
    static constexpr std::int32_t kPlain = 1;
    static constexpr std::int32_t kList = 2;
    static constexpr std::int32_t kRange = 3;
    // dataType classes.
    static constexpr std::int32_t kDataTypeOther = 0;
    static constexpr std::int32_t kDataTypeString = 1;
    static constexpr std::int32_t kDataTypeNumeric = 2;

    StateVariable();
    virtual ~StateVariable() = default;

    // Forgets the data type; the name stays.
    virtual void empty();
    // Stores the text and derives dataType from it (exact, case-sensitive).
    void setDataTypeString(std::optional<std::string> text);
    void copyFromStateVariable(const StateVariable& other);

    std::int32_t variableType() const { return mVariableType; }
    void setVariableType(std::int32_t type) { mVariableType = type; }
    std::int32_t dataType() const { return mDataType; }
    const std::optional<std::string>& name() const { return mName; }
    void setName(std::optional<std::string> name) { mName = std::move(name); }
    const std::optional<std::string>& dataTypeString() const { return mDataTypeString; }

private:
    std::int32_t mVariableType = kPlain;
    std::optional<std::string> mName;
    std::optional<std::string> mDataTypeString;
    std::int32_t mDataType = kDataTypeOther;
};

}  // namespace upnp
