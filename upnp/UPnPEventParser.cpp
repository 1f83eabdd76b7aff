/*
 * Turns the body of a NOTIFY into a dictionary of property names and values, using element-path
 * handlers registered on the base parser. Text of each matched element goes to mElementValue, and
 * when a property child closes, its name and that text become one entry. A LastChange value is
 * first repaired where an unescaped NextAVTransportURIMetaData attribute would break it. It is
 * then read by a nested LastChangeParser, built over the same dictionary, on a serial queue that
 * this thread waits for. reinit runs before each new body.
 */
#include "upnp/UPnPEventParser.h"

#include "platform/core/Log.h"
#include "platform/core/Regex.h"
#include "platform/dispatch/DispatchQueue.h"
#include "upnp/UPnPExtentions.h"

namespace upnp {

namespace {
const std::string kMetaDataPrefix = "<NextAVTransportURIMetaData val=\"";
const std::string kMetaDataSuffix = "\"/>";
}  // namespace

UPnPEventParser::UPnPEventParser() : BasicParser(true) {
    auto value = [this](const std::string& text) { setElementValue(text); };
    // Both paths share the value handler, so mElementValue holds the text of the element that
    // closed last.
    addAsset(
        {"propertyset", "property", "LastChange"}, [this](const std::string& event) { lastChangeElement(event); },
        value);
    addAsset(
        {"propertyset", "property", "*"}, [this](const std::string& event) { propertyName(event); }, value);
}

UPnPEventParser::~UPnPEventParser() = default;

void UPnPEventParser::reinit() {
    mEvents.clear();
    mElementValue.clear();
}

void UPnPEventParser::propertyName(const std::string& event) {
    if (event != "ElementStop") return;
    mEvents[currentElementName] = mElementValue;
}

void UPnPEventParser::lastChangeElement(const std::string& event) {
    // Made on the first LastChange event of any kind and kept for later bodies.
    if (!lastChangeParser) lastChangeParser = std::make_unique<LastChangeParser>(mEvents);
    if (event != "ElementStop") return;
    mElementValue = stringByCorrectingElementString(mElementValue);
    if (mElementValue.empty()) return;
    // The nested parse runs on a queue of its own, never inside this
    // callback's call chain, and this thread waits for it.
    std::int32_t result = 0;
    const auto queue = platform::DispatchQueue::makeSerial("reentrantAvoidanceQueue");
    // sync returns only after the block has run, so result is read after it is set.
    const std::string data = mElementValue;
    LastChangeParser* nested = lastChangeParser.get();
    queue->sync([&] { result = nested->parseFromData(data); });
    if (result != 0) {
        platform::Log("[UPnP] Something went wrong during LastChange parsing");
        platform::Log("[UPnP] Raw data: " + mElementValue);
    }
}

std::string UPnPEventParser::stringByCorrectingElementString(const std::string&) const {
    std::string copy = mElementValue;
    static const auto pattern = platform::Regex::compile("<NextAVTransportURIMetaData val=\"([\\s\\S]*?)\"\\/>",
                                                         platform::Regex::CaseInsensitive);
    std::vector<std::string> captures;
    // No match, or an empty capture, leaves the value as it came.
    if (!pattern || !pattern->search(copy, &captures) || captures.empty() || captures[0].empty()) return copy;
    const std::string matched = captures[0];
    const auto at = copy.find(matched);
    if (at == std::string::npos) return copy;
    std::string inner = matched;
    if (const auto prefix = inner.find(kMetaDataPrefix); prefix != std::string::npos)
        inner.erase(prefix, kMetaDataPrefix.size());
    if (const auto suffix = inner.rfind(kMetaDataSuffix); suffix != std::string::npos)
        inner.erase(suffix, kMetaDataSuffix.size());
    // Already escaped by a well-behaved renderer.
    if (inner.starts_with("&lt;")) return copy;
    // Replaces the first occurrence of the matched text with the attribute's value escaped and
    // wrapped again.
    copy.replace(at, matched.size(), kMetaDataPrefix + XMLEscape(inner) + kMetaDataSuffix);
    return copy;
}

}  // namespace upnp
