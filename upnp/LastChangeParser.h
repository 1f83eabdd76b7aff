#pragma once
// Reads the value of a LastChange event variable (AVTransport and
// RenderingControl, an XML document of its own) into an event dictionary:
// each child of InstanceID by its name and "val" attribute; Volume by
// channel as "Volume-<channel>", with the Master channel also as "Volume".
#include "upnp/BasicParser.h"
#include "upnp/UPnPEvents_Observer.h"

namespace upnp {

class LastChangeParser : public BasicParser {
public:
    // The dictionary must outlive the parser; parseFromData() fills it.
    explicit LastChangeParser(UPnPEventDictionary& events);

    void propertyName(const std::string& event);

private:
    UPnPEventDictionary& events;
};

}  // namespace upnp
