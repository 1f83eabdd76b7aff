#pragma once
// Calls one action of a UPnP service over SOAP 1.1 (UPnP Device Architecture
// 1.1, section 3.2): builds the request envelope, posts it to the service's
// control URL and reads the out-arguments of the answer back into the
// caller's texts. The action families (SoapActionsAVTransport1, ...) derive
// from it and only pack their arguments.
//
// Results: 0 on success; minus the HTTP status when it is not 200; -408 when
// no complete answer came (refused, unreachable, timed out); -1 when a 200
// answer is not well-formed UTF-8 XML.
//
// Calls on one object are serialised: a second caller waits until the first
// call has its answer, since the answer is parsed by this object itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLLoader.h"
#include "upnp/BasicParser.h"
#include "upnp/OrderedDictionary.h"
#include "upnp/SoapArgument.h"

namespace upnp {

// In-arguments in the order they go out.
using SoapParameters = OrderedDictionary<std::string, SoapArgument>;
// Out-argument name (as it stands in the answer) to the caller's text.
using SoapReturnValues = std::map<std::string, std::string*>;

class SoapAction : public BasicParser {
public:
    SoapAction(std::string actionURL, std::string eventURL, std::string upnpnamespace);
    ~SoapAction() override;

    // Parameters and returnValues may be null (no arguments of that kind).
    // Out-arguments missing from the answer keep their text.
    std::int64_t action(std::string_view actionName, const SoapParameters* parameters,
                        const SoapReturnValues* returnValues);

    // Text-value callback of the answer's out-argument elements.
    void setStringValueForFoundAsset(const std::string& text);

    // The answer and the transport error of the last call.
    std::optional<platform::URLResponse> response() const;
    void setResponse(std::optional<platform::URLResponse> response);
    std::optional<platform::URLError> error() const;
    void setError(std::optional<platform::URLError> error);

    const std::string& actionURL() const { return _actionURL; }
    const std::string& eventURL() const { return _eventURL; }
    const std::string& upnpNameSpace() const { return _upnpNameSpace; }

    // The whole request (connect, send, answer) must be done within this
    // time; 60 seconds unless changed.
    void setRequestTimeout(std::chrono::milliseconds timeout);

    // The family object for a service type, with the control and event URLs
    // resolved against the base URL; null for a service type without one.
    static std::shared_ptr<SoapAction> soapActionWithURN(const std::string& urn, const std::string& baseURL,
                                                         const std::string& controlURL, const std::string& eventURL);

    // Largest answer accepted (a ContentDirectory Browse result can be big).
    static constexpr std::size_t kMaxAnswerBytes = 16u << 20;

protected:
    // For the generated families: the inputs in declaration order and the
    // outputs; an empty list is passed on as no dictionary at all.
    std::int64_t callAction(std::string_view actionName,
                            std::initializer_list<std::pair<std::string, SoapArgument>> inputs,
                            std::initializer_list<std::pair<const std::string, std::string*>> outputs);

private:
    // SOAP 1.1 envelope with the action element in the service's namespace
    // (UPnP Device Architecture 1.1, section 3.2.1).
    std::string envelopeForAction(std::string_view actionName, const SoapParameters* parameters) const;

    const std::string _actionURL;
    const std::string _eventURL;
    const std::string _upnpNameSpace;

    // Held for the whole of a call: keeps calls on this object from
    // overlapping, and with them _mOutput and the registered answer paths.
    std::mutex mCallMutex;
    const SoapReturnValues* _mOutput = nullptr;
    std::atomic<long long> mTimeoutMilliseconds{60000};

    // Guards _response and _error, which other threads may read.
    mutable std::mutex mResultMutex;
    std::optional<platform::URLResponse> _response;
    std::optional<platform::URLError> _error;
};

}  // namespace upnp
