#pragma once
// Reads the body of a GENA NOTIFY (UPnP Device Architecture 1.1, section
// 4.3.2): every e:property child becomes one entry of the event dictionary,
// and the XML inside a LastChange value is read into the same dictionary.
#include <memory>
#include <string>
#include <string_view>

#include "upnp/BasicParser.h"
#include "upnp/LastChangeParser.h"
#include "upnp/UPnPEvents_Observer.h"

namespace upnp {

class UPnPEventParser : public BasicParser {
public:
    UPnPEventParser();
    ~UPnPEventParser() override;

    // Empties events before the next body.
    void reinit();

    void propertyName(const std::string& event);
    void lastChangeElement(const std::string& event);
    // The current elementValue made well formed where a renderer put raw XML
    // into the val attribute of NextAVTransportURIMetaData (the argument is
    // not used).
    std::string stringByCorrectingElementString(const std::string& unused) const;

    const UPnPEventDictionary& events() const { return mEvents; }
    const std::string& elementValue() const { return mElementValue; }
    void setElementValue(const std::string& value) { mElementValue = value; }

private:
    UPnPEventDictionary mEvents;
    std::string mElementValue;
    std::unique_ptr<LastChangeParser> lastChangeParser;
};

}  // namespace upnp
