#pragma once
// Reads a service's entry from its device description and then its SCPD
// (UPnP Device Architecture 1.1, sections 2.3 and 2.5) into a BasicUPnPService.
#include <cstdint>
#include <optional>
#include <string>

#include "upnp/BasicParser.h"
#include "upnp/StateVariable.h"
#include "upnp/StateVariableList.h"
#include "upnp/StateVariableRange.h"

namespace upnp {

class BasicUPnPService;

class BasicServiceParser : public BasicParser {
public:
    // The service must outlive the parser.
    explicit BasicServiceParser(BasicUPnPService& service);
    ~BasicServiceParser() override;

    // 0 when both documents were read, else -1.
    std::int32_t parse();

    void serviceTag(const std::string& event);
    void stateVariable(const std::string& event);
    void allowedValueRange(const std::string& event);
    void allowedValueList(const std::string& event);
    void setAllowedValue(const std::string& text);

    const std::optional<std::string>& serviceType() const { return mServiceType; }
    void setServiceType(std::optional<std::string> text) { mServiceType = std::move(text); }
    const std::optional<std::string>& descriptionURL() const { return mDescriptionURL; }
    void setDescriptionURL(std::optional<std::string> text) { mDescriptionURL = std::move(text); }
    const std::optional<std::string>& eventURL() const { return mEventURL; }
    void setEventURL(std::optional<std::string> text) { mEventURL = std::move(text); }
    const std::optional<std::string>& controlURL() const { return mControlURL; }
    void setControlURL(std::optional<std::string> text) { mControlURL = std::move(text); }
    BasicUPnPService& service() const { return mService; }

private:
    BasicUPnPService& mService;
    StateVariable mStatevarCache;
    StateVariableRange mStatevarRangeCache;
    StateVariableList mStatevarListCache;
    bool mCollectingStateVar = false;
    std::int32_t mCachedType = StateVariable::kPlain;
    // The service entry being read; reset at the start of every entry so an
    // entry without one of them cannot inherit the previous entry's URL.
    std::optional<std::string> mServiceType, mDescriptionURL, mControlURL, mEventURL;
};

}  // namespace upnp
