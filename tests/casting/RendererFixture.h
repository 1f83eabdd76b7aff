/*
 * Each makeRenderer call serves a description and an empty SCPD under the renderer's name on one
 * DocumentServer, logs control requests, adds a service record to the shared fake database and
 * returns a MediaRenderer1Device bound to the stub's links. The control handler logs each request
 * under the mutex, runs the beforeAnswer hook and answers with an empty SOAP response. sent and
 * bodyOf read that log under the same mutex. RecordingDelegate counts list updates and logs state
 * changes. WaitFor lets a test poll for these records, which arrive from other threads.
 */
#pragma once
// A media renderer with AVTransport on a loopback stub that records the SOAP
// requests it receives, and a delegate that records what the bridge reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "casting/DeviceManagerDelegate.h"
#include "upnp/DeviceTestSupport.h"
#include "upnp/MediaRenderer1Device.h"

namespace casting_test {

constexpr const char* kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRendererURN = "urn:schemas-upnp-org:device:MediaRenderer:1";

// Polls every 5 ms (default limit 5 s) and returns true as soon as the predicate holds. It returns
// false only after the deadline has passed with the last check still false, so the predicate is
// tested at least once.
template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Takes the text between the first '#' and the next quote, so a SOAPAction of
// "…AVTransport:1#Play" gives "Play". With no '#' it gives an empty string; with no closing quote
// it gives the rest of the request.
inline std::string ActionOf(const std::string& request) {
    const auto hash = request.find('#');
    const auto quote = request.find('"', hash);
    return hash == std::string::npos ? std::string() : request.substr(hash + 1, quote - hash - 1);
}

// The character data of an argument element in a SOAP request body.
inline std::string ArgumentOf(const std::string& request, const std::string& name) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const auto begin = request.find(open);
    // "(absent)" tells a missing element apart from an empty one: a missing URL still sends a
    // CurrentURI element whose text is "". Only the first occurrence of the element is read.
    if (begin == std::string::npos) return "(absent)";
    const auto end = request.find(close, begin);
    return request.substr(begin + open.size(), end - begin - open.size());
}

// One logged control request: the renderer's name, the parsed action and the full request text.
struct RecordedAction {
    std::string renderer;
    std::string action;
    std::string body;
};

// Renderers on one stub, each with its own AVTransport control path.
struct RendererStub {
    upnp_test::DocumentServer server;
    std::shared_ptr<upnp_test::FakeDatabase> database = std::make_shared<upnp_test::FakeDatabase>();
    std::shared_ptr<upnp_test::FakeEvents> events = std::make_shared<upnp_test::FakeEvents>();
    upnp::UPnPLinks links{database, events};
    std::vector<std::shared_ptr<const upnp::SSDPDBDevice_ObjC>> records;
    std::mutex mutex;  // guards actions and beforeAnswer
    std::vector<RecordedAction> actions;
    // Runs on the stub's thread before each action is answered (a renderer
    // slow to answer sleeps here).
    std::function<void(const std::string& renderer, const std::string& action)> beforeAnswer;

    std::shared_ptr<upnp::MediaRenderer1Device> makeRenderer(const std::string& name,
                                                             const std::string& urn = kRendererURN) {
        // Calling this again with the same name gives the same UDN and paths but a new device
        // object, which is how a renderer reappearing at a new address is modelled.
        const std::string uuid = "uuid:" + name;
        server.serve("/" + name + "/desc.xml", "<root><device><UDN>" + uuid + "</UDN><friendlyName>" + name +
                                                   "</friendlyName><serviceList><service><serviceType>" + kAVTransport +
                                                   "</serviceType><SCPDURL>/" + name +
                                                   "/scpd.xml</SCPDURL><controlURL>/" + name +
                                                   "/control</controlURL><eventSubURL>/" + name +
                                                   "/event</eventSubURL></service></serviceList></device></root>");
        server.serve("/" + name + "/scpd.xml", "<scpd><serviceStateTable/></scpd>");
        // The request is logged before the hook runs, so a request whose answer is held back still
        // shows in sent().
        server.handle("/" + name + "/control", [this, name](const std::string& request) {
            const std::string action = ActionOf(request);
            std::function<void(const std::string&, const std::string&)> hook;
            {
                std::lock_guard lock(mutex);
                actions.push_back({name, action, request});
                // The hook is copied under the lock and called after it is released, so a hook
                // that sleeps does not block sent() or bodyOf() on the test thread.
                hook = beforeAnswer;
            }
            if (hook) hook(name, action);
            return testing_support::LoopbackHttpStub::Answer(
                200, "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
                         "Response xmlns:u=\"" + kAVTransport + "\"></u:" + action + "Response></s:Body></s:Envelope>");
        });
        // Records accumulate across calls, so setRecords always replaces the database contents
        // with every renderer made so far.
        records.push_back(upnp_test::ServiceRecord(uuid, kAVTransport, server.url("/" + name + "/desc.xml")));
        database->setRecords(records);
        events->script(std::vector<std::optional<std::string>>(16, std::optional<std::string>("uuid:sid")));
        auto renderer = std::make_shared<upnp::MediaRenderer1Device>(
            *upnp_test::DeviceRecord(uuid, urn, server.url("/" + name + "/desc.xml")), links);
        renderer->setFriendlyName(name);
        renderer->setUrn(urn);
        return renderer;
    }

    // "renderer:Action" for every request so far.
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex);
        std::vector<std::string> list;
        for (const auto& entry : actions) list.push_back(entry.renderer + ":" + entry.action);
        return list;
    }
    std::string bodyOf(const std::string& action) {
        std::lock_guard lock(mutex);
        for (auto entry = actions.rbegin(); entry != actions.rend(); ++entry)
            if (entry->action == action) return entry->body;
        return {};
    }
};

class RecordingDelegate : public casting::DeviceManagerDelegate {
public:
    void availableDevicesListDidUpdate() override {
        std::lock_guard lock(mMutex);
        ++mListUpdates;
    }
    // The hook runs after mMutex is released, so it may call onState or other members of this
    // delegate without deadlocking.
    void device(const std::shared_ptr<upnp::MediaRenderer1Device>& device, std::int32_t changedStateTo) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mMutex);
            mStates.emplace_back(device, changedStateTo);
            hook = mOnState;
        }
        if (hook) hook();
    }
    int listUpdates() {
        std::lock_guard lock(mMutex);
        return mListUpdates;
    }
    // Returns a copy, so the caller can read it while events keep arriving.
    std::vector<std::pair<std::shared_ptr<upnp::MediaRenderer1Device>, std::int32_t>> states() {
        std::lock_guard lock(mMutex);
        return mStates;
    }
    void onState(std::function<void()> hook) {
        std::lock_guard lock(mMutex);
        mOnState = std::move(hook);
    }

private:
    std::mutex mMutex;  // guards the fields below
    int mListUpdates = 0;
    std::vector<std::pair<std::shared_ptr<upnp::MediaRenderer1Device>, std::int32_t>> mStates;
    std::function<void()> mOnState;
};

}  // namespace casting_test
