/*
 * Fills a caller-owned event dictionary from a LastChange document. Each element inside an
 * InstanceID contributes its val attribute under the element's name.
 */
#include "upnp/LastChangeParser.h"

namespace upnp {

LastChangeParser::LastChangeParser(UPnPEventDictionary& events) : BasicParser(false), events(events) {
    auto callback = [this](const std::string& event) { propertyName(event); };
    addAsset({"Event", "InstanceID"}, callback, nullptr);
    addAsset({"Event", "InstanceID", "*"}, callback, nullptr);
}

void LastChangeParser::propertyName(const std::string& event) {
    // Only element-end callbacks are used. At that point the element's name and attributes are
    // read from the base class's current-element fields.
    if (event != "ElementStop") return;
    const std::string& name = currentElementName;
    std::optional<std::string> value;
    if (const auto it = elementAttributeDict.find("val"); it != elementAttributeDict.end()) value = it->second;
    std::string key = name;
    // RenderingControl:1 section 2.2.3: Volume is evented per channel.
    if (name == "Volume") {
        // For example, Volume with channel="LF" and val="30" sets only "Volume-LF". With
        // channel="Master", plain "Volume" is also set, or erased when val is missing.
        if (const auto channel = elementAttributeDict.find("channel"); channel != elementAttributeDict.end()) {
            key = name + "-" + channel->second;
            if (channel->second == "Master") {
                if (value)
                    events["Volume"] = *value;
                else
                    events.erase("Volume");
            }
        }
    }
    // An element without val leaves any earlier value under its key untouched.
    if (value) events[key] = *value;
}

}  // namespace upnp
