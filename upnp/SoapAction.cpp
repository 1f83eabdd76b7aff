/*
 * Sends one SOAP action and reads its answer. action builds the envelope, posts it synchronously
 * and stores either the response or the transport error. For a 200 answer with a body, it
 * registers one element path per out-argument and parses the body, and setStringValueForFoundAsset
 * writes each value found through _mOutput. _mOutput and the registered paths belong to the call
 * in progress, so mCallMutex is held for the whole call.
 */
#include "upnp/SoapAction.h"

#include "platform/core/Log.h"
#include "upnp/SoapActionFamilies.h"
#include "upnp/UPnPExtentions.h"

namespace upnp {

SoapAction::SoapAction(std::string actionURL, std::string eventURL, std::string upnpnamespace)
    : BasicParser(true),
      _actionURL(std::move(actionURL)),
      _eventURL(std::move(eventURL)),
      _upnpNameSpace(std::move(upnpnamespace)) {}

SoapAction::~SoapAction() = default;

// Arguments go out in the parameters' insertion order, names unescaped and values as xmlText gives
// them; GetVolume with InstanceID 0 gives an action element holding <InstanceID>0</InstanceID>.
std::string SoapAction::envelopeForAction(std::string_view actionName, const SoapParameters* parameters) const {
    std::string envelope;
    envelope.reserve(512);
    envelope += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    envelope +=
        "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">";
    envelope += "<s:Body>";
    envelope += "<u:";
    envelope += actionName;
    envelope += " xmlns:u=\"";
    envelope += _upnpNameSpace;
    envelope += "\">";
    if (parameters) {
        for (const auto& key : parameters->keyEnumerator()) {
            envelope += '<';
            envelope += key;
            envelope += '>';
            // The key comes from the key list itself, so the lookup finds it and the pointer is
            // not null.
            envelope += parameters->objectForKey(key)->xmlText();
            envelope += "</";
            envelope += key;
            envelope += '>';
        }
    }
    envelope += "</u:";
    envelope += actionName;
    envelope += '>';
    envelope += "</s:Body></s:Envelope>";
    return envelope;
}

std::int64_t SoapAction::action(std::string_view actionName, const SoapParameters* parameters,
                                const SoapReturnValues* returnValues) {
    // Held until return, across request and parse, because the parse callback reads _mOutput and
    // the asset list is shared by every call on this object.
    std::lock_guard call(mCallMutex);
    _mOutput = returnValues;

    platform::URLRequest request;
    request.url = _actionURL;
    request.method = "POST";
    request.body = envelopeForAction(actionName, parameters);
    // Read once per call, so a change made during a call applies to the next one.
    request.timeout = std::chrono::milliseconds(mTimeoutMilliseconds.load());
    request.maxBodyBytes = kMaxAnswerBytes;
    request.followRedirects = false;
    // UPnP Device Architecture 1.1, section 3.2.1: the SOAPACTION value is
    // the quoted service type, "#" and the action name.
    request.headers = {
        {"SOAPACTION", "\"" + _upnpNameSpace + "#" + std::string(actionName) + "\""},
        {"CONTENT-LENGTH", std::to_string(request.body.size())},
        {"CONTENT-TYPE", "text/xml;charset=\"utf-8\""},
    };

    platform::URLResponse answer;
    platform::URLError failure;
    const bool answered = platform::URLLoader::sendSynchronousRequest(request, &answer, &failure);
    // One of the two is set and the other cleared, so response() and error() never mix this call
    // with the previous one.
    setResponse(answered ? std::optional(answer) : std::nullopt);
    setError(answered ? std::nullopt : std::optional(failure));

    // No answer counts as status 0, which maps to -408; any other non-200 status N gives -N, e.g.
    // 404 gives -404, and no out-string is written.
    const long status = answered ? answer.statusCode : 0;
    std::int64_t result = 0;
    if (status != 200) {
        platform::Log("[UPnP] Error (SoapAction): Got a non 200 response: " + std::to_string(status) +
                      ". Data: " + (IsValidUTF8(answer.body) ? answer.body : std::string()));
        result = status == 0 ? -408 : -static_cast<std::int64_t>(status);
    } else if (!answer.body.empty()) {
        // Drops earlier calls' paths so only this call's out-argument names can match.
        clearAllAssets();
        if (returnValues) {
            const std::string responseElement = std::string(actionName) + "Response";
            for (const auto& [name, text] : *returnValues) {
                (void)text;
                // E.g. GetVolume's CurrentVolume is looked for at
                // Envelope/Body/GetVolumeResponse/CurrentVolume.
                addAsset({"Envelope", "Body", responseElement, name}, nullptr,
                         [this](const std::string& value) { setStringValueForFoundAsset(value); });
            }
        }
        result = parseFromData(answer.body);
    }
    // Cleared before the lock is released, so no later callback writes to caller strings that may
    // no longer exist.
    _mOutput = nullptr;
    return result;
}

std::int64_t SoapAction::callAction(std::string_view actionName,
                                    std::initializer_list<std::pair<std::string, SoapArgument>> inputs,
                                    std::initializer_list<std::pair<const std::string, std::string*>> outputs) {
    // A repeated input name keeps its first position with the last value; an empty list becomes
    // null, leaving an empty action element or no registered answer paths.
    SoapParameters parameters(inputs.size());
    for (const auto& [name, value] : inputs) parameters.setObject(value, name);
    const SoapReturnValues returnValues(outputs);
    return action(actionName, inputs.size() ? &parameters : nullptr, outputs.size() ? &returnValues : nullptr);
}

// The stack is copied under mMutex, then the text goes to the caller string keyed by the path's
// last element; names mapped to null are skipped.
void SoapAction::setStringValueForFoundAsset(const std::string& text) {
    std::vector<std::string> stack;
    {
        std::lock_guard lock(mMutex);
        stack = mElementStack;
    }
    const auto asset = getAssetForElementStack(stack);
    if (!asset || !_mOutput || asset->path().empty()) return;
    const auto found = _mOutput->find(asset->path().back());
    if (found != _mOutput->end() && found->second) *found->second = text;
}

std::optional<platform::URLResponse> SoapAction::response() const {
    // Returns a copy under mResultMutex, so other threads can read while a call runs.
    std::lock_guard lock(mResultMutex);
    return _response;
}

void SoapAction::setResponse(std::optional<platform::URLResponse> response) {
    std::lock_guard lock(mResultMutex);
    _response = std::move(response);
}

std::optional<platform::URLError> SoapAction::error() const {
    std::lock_guard lock(mResultMutex);
    return _error;
}

void SoapAction::setError(std::optional<platform::URLError> error) {
    std::lock_guard lock(mResultMutex);
    _error = std::move(error);
}

void SoapAction::setRequestTimeout(std::chrono::milliseconds timeout) { mTimeoutMilliseconds.store(timeout.count()); }

std::shared_ptr<SoapAction> SoapAction::soapActionWithURN(const std::string& urn, const std::string& baseURL,
                                                          const std::string& controlURL, const std::string& eventURL) {
    // A URL that fails to resolve becomes an empty string; the family is chosen by urn alone.
    const std::string actionURL = platform::URLLoader::resolve(baseURL, controlURL).value_or(std::string());
    const std::string resolvedEventURL = platform::URLLoader::resolve(baseURL, eventURL).value_or(std::string());
    return MakeSoapActionFamily(urn, actionURL, resolvedEventURL);
}

}  // namespace upnp
