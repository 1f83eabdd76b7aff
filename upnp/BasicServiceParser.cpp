/*
 * Fills a BasicUPnPService from two documents, using the same parser with a different set of paths
 * for each. The first pass fetches the device description at the SSDP record's location. It
 * records URLBase, and copies into the service the entry whose serviceType equals the record's
 * urn. The base URL is then fixed from URLBase, or else from the location. The second pass reads
 * the service's state variables from the SCPD, resolved against that base. Every callback captures
 * this, so it may run only while parse() is on the stack.
 */
#include "upnp/BasicServiceParser.h"

#include <memory>

#include "platform/net/URLLoader.h"
#include "upnp/BasicUPnPService.h"

namespace upnp {

BasicServiceParser::BasicServiceParser(BasicUPnPService& service) : BasicParser(false), mService(service) {}

BasicServiceParser::~BasicServiceParser() = default;

std::int32_t BasicServiceParser::parse() {
    // The service's entry in the device description (UDA 1.1 section 2.3);
    // entries of embedded devices count as well.
    clearAllAssets();
    addAsset({"root", "URLBase"}, nullptr, [this](const std::string& text) { mService.setBaseURLString(text); });
    // With "*" first, an entry under an embedded device at any depth also matches, for example
    // root/device/deviceList/device/serviceList/service.
    const std::vector<std::string> entry = {"*", "device", "serviceList", "service"};
    auto under = [&entry](const char* name) {
        auto path = entry;
        path.emplace_back(name);
        return path;
    };
    addAsset(under("serviceType"), nullptr, [this](const std::string& text) { setServiceType(text); });
    addAsset(under("SCPDURL"), nullptr, [this](const std::string& text) { setDescriptionURL(text); });
    addAsset(under("controlURL"), nullptr, [this](const std::string& text) { setControlURL(text); });
    addAsset(under("eventSubURL"), nullptr, [this](const std::string& text) { setEventURL(text); });
    addAsset(
        entry, [this](const std::string& event) { serviceTag(event); }, nullptr);

    const auto& record = mService.ssdpdevice();
    // A failed description fetch ends parse() here, before any base URL is computed.
    const std::int32_t described = parseFromURL(record->location());
    if (described < 0) return described;

    const auto baseText = mService.baseURLString().value_or(record->location());
    // If the resolve fails and no base was set earlier, the SCPD step below returns -1.
    if (auto base = platform::URLLoader::resolve(baseText, "")) mService.setBaseURL(std::move(base));

    // The SCPD's serviceStateTable (UDA 1.1 section 2.5); the actionList is not read.
    clearAllAssets();
    // All paths in this pass are exact, so a stateVariable element must sit directly under
    // scpd/serviceStateTable.
    const std::vector<std::string> variable = {"scpd", "serviceStateTable", "stateVariable"};
    auto within = [&variable](std::initializer_list<const char*> names) {
        auto path = variable;
        for (auto name : names) path.emplace_back(name);
        return path;
    };
    addAsset(
        variable, [this](const std::string& event) { stateVariable(event); }, nullptr);
    addAsset(within({"name"}), nullptr, [this](const std::string& text) { mStatevarCache.setName(text); });
    addAsset(within({"dataType"}), nullptr,
             [this](const std::string& text) { mStatevarCache.setDataTypeString(text); });
    addAsset(
        within({"allowedValueRange"}), [this](const std::string& event) { allowedValueRange(event); }, nullptr);
    addAsset(within({"allowedValueRange", "minimum"}), nullptr,
             [this](const std::string& text) { mStatevarRangeCache.setMinWithString(text); });
    addAsset(within({"allowedValueRange", "maximum"}), nullptr,
             [this](const std::string& text) { mStatevarRangeCache.setMaxWithString(text); });
    addAsset(
        within({"allowedValueList"}), [this](const std::string& event) { allowedValueList(event); }, nullptr);
    addAsset(within({"allowedValueList", "allowedValue"}), nullptr,
             [this](const std::string& text) { setAllowedValue(text); });

    const auto base = mService.baseURL();
    const auto scpd = mService.descriptionURL();
    // descriptionURL is present only if an entry matching the urn was found in the first pass.
    if (!base || !scpd) return -1;
    const auto url = platform::URLLoader::resolve(*base, *scpd);
    if (!url) return -1;
    return parseFromURL(*url);
}

// On "ElementStop", an entry is copied only when its serviceType equals the record's urn. A later
// matching entry overwrites an earlier one, and all four values are copied together, absent ones
// included.
void BasicServiceParser::serviceTag(const std::string& event) {
    if (event == "ElementStart") {
        // Each entry stands alone: one without an eventSubURL must not
        // subscribe at the URL of the entry before it.
        mServiceType.reset();
        mDescriptionURL.reset();
        mControlURL.reset();
        mEventURL.reset();
        return;
    }
    if (mServiceType && *mServiceType == mService.ssdpdevice()->urn()) {
        mService.setServiceType(mServiceType);
        mService.setDescriptionURL(mDescriptionURL);
        mService.setControlURL(mControlURL);
        mService.setEventURL(mEventURL);
    }
}

// On "ElementStart" the three caches are cleared and the kind falls back to plain. On
// "ElementStop" the kind set by allowedValueRange or allowedValueList decides which cache becomes
// the stored variable.
void BasicServiceParser::stateVariable(const std::string& event) {
    if (event == "ElementStart") {
        mCollectingStateVar = true;
        mCachedType = StateVariable::kPlain;
        mStatevarCache.empty();
        mStatevarRangeCache.empty();
        mStatevarListCache.empty();
        // empty() keeps the name; a variable without a name element must not
        // take the name of the one before it.
        mStatevarCache.setName(std::nullopt);
        mStatevarRangeCache.setName(std::nullopt);
        mStatevarListCache.setName(std::nullopt);
        return;
    }
    mCollectingStateVar = false;
    std::shared_ptr<StateVariable> made;
    // The range or list cache copies mStatevarCache when its element starts, so a name or dataType
    // that appears after that element is not carried into it. If a variable has both elements, the
    // one that starts last decides the kind.
    switch (mCachedType) {
    case StateVariable::kList: {
        auto list = std::make_shared<StateVariableList>();
        list->copyFromStateVariableList(mStatevarListCache);
        made = std::move(list);
        break;
    }
    case StateVariable::kRange: {
        auto range = std::make_shared<StateVariableRange>();
        range->copyFromStateVariableRange(mStatevarRangeCache);
        made = std::move(range);
        break;
    }
    default:
        made = std::make_shared<StateVariable>();
        made->copyFromStateVariable(mStatevarCache);
        break;
    }
    mService.setStateVariable(std::move(made));
}

void BasicServiceParser::allowedValueRange(const std::string& event) {
    if (event != "ElementStart") return;
    mStatevarRangeCache.copyFromStateVariable(mStatevarCache);
    mCachedType = StateVariable::kRange;
}

void BasicServiceParser::allowedValueList(const std::string& event) {
    if (event != "ElementStart") return;
    mStatevarListCache.copyFromStateVariable(mStatevarCache);
    mCachedType = StateVariable::kList;
}

// Allowed values are appended in document order.
void BasicServiceParser::setAllowedValue(const std::string& text) { mStatevarListCache.list().push_back(text); }

}  // namespace upnp
