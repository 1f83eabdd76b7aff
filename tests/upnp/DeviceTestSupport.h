/*
 * DeviceRecord and ServiceRecord build the SSDP entries whose location tells the code under test
 * where to fetch a description. FakeDatabase returns the service records of one UUID. FakeEvents
 * records each SUBSCRIBE and unsubscribe and answers from a SID script. DocumentServer answers
 * loopback HTTP requests from a path map or per-path handlers. Tests configure these first (serve,
 * handle, script, hold, setRecords), then run the code under test, then read back copies of the
 * requests, subscriptions and unsubscriptions. Each class guards its mutable state with its own
 * mutex.
 */
#pragma once
// Small stand-ins for the tests of services, devices and playlists: SSDP
// records, a device database and an event manager that the test scripts, and
// a loopback HTTP server that serves fixed documents by path.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/LoopbackHttpStub.h"
#include "upnp/UPnPEventSubscriptions.h"
#include "upnp/UPnPServiceRecordSource.h"
#include "upnp/ssdp/SSDPDBDevice_ObjC.h"

namespace upnp_test {

// The type and version come from splitting the urn at its last colon, so "urn:x:device:Foo:1"
// gives type "urn:x:device:Foo" and version "1". With no colon, rfind returns npos: the type
// becomes the whole urn and the version is empty. The usn is uuid::urn.
inline std::shared_ptr<const upnp::SSDPDBDevice_ObjC> DeviceRecord(const std::string& uuid, const std::string& urn,
                                                                   const std::string& location) {
    upnp::SSDPDBDevice record;
    record.isdevice = true;
    record.uuid = uuid;
    record.urn = urn;
    record.usn = uuid + "::" + urn;
    const auto colon = urn.rfind(':');
    record.type = urn.substr(0, colon);
    record.version = colon == std::string::npos ? "" : urn.substr(colon + 1);
    record.location = location;
    return std::make_shared<const upnp::SSDPDBDevice_ObjC>(record);
}

// Unlike DeviceRecord, this sets no type or version, only the service flag, the identifiers and
// the location.
inline std::shared_ptr<const upnp::SSDPDBDevice_ObjC> ServiceRecord(const std::string& uuid, const std::string& urn,
                                                                    const std::string& location) {
    upnp::SSDPDBDevice record;
    record.isservice = true;
    record.uuid = uuid;
    record.urn = urn;
    record.usn = uuid + "::" + urn;
    record.location = location;
    return std::make_shared<const upnp::SSDPDBDevice_ObjC>(record);
}

// Returns only records that are services with an exactly matching uuid, in the order they were
// set; device records are skipped even when their uuid matches.
class FakeDatabase : public upnp::UPnPServiceRecordSource {
public:
    std::vector<std::shared_ptr<const upnp::SSDPDBDevice_ObjC>> getSSDPServicesForUUID(
        const std::string& uuid) override {
        std::lock_guard lock(mMutex);
        std::vector<std::shared_ptr<const upnp::SSDPDBDevice_ObjC>> found;
        for (const auto& record : mRecords)
            if (record->isservice() && record->uuid() == uuid) found.push_back(record);
        return found;
    }
    // Replaces every record at once rather than adding to them.
    void setRecords(std::vector<std::shared_ptr<const upnp::SSDPDBDevice_ObjC>> records) {
        std::lock_guard lock(mMutex);
        mRecords = std::move(records);
    }

private:
    std::mutex mMutex;
    std::vector<std::shared_ptr<const upnp::SSDPDBDevice_ObjC>> mRecords;
};

// Answers each SUBSCRIBE with the next scripted SID (none when the script is
// used up), at once or when the test releases it.
class FakeEvents : public upnp::UPnPEventSubscriptions {
public:
    // The url is captured at subscribe time and stays empty if the observer was already gone. The
    // completion is kept so a held subscription can be answered later by the test.
    struct Subscription {
        std::weak_ptr<upnp::UPnPEvents_Observer> observer;
        std::optional<std::string> url;
        SubscribeCompletion completion;
    };

    // The completion is called only after the lock is released, so a completion that subscribes
    // again does not block on the non-recursive mMutex. Under hold, the call is recorded and never
    // answered. An exhausted script, or a scripted nullopt, answers with no SID.
    void subscribe(std::weak_ptr<upnp::UPnPEvents_Observer> observer, SubscribeCompletion completion) override {
        std::optional<std::string> url;
        if (auto held = observer.lock()) url = held->GetUPnPEventURL();
        std::optional<std::string> sid;
        {
            std::lock_guard lock(mMutex);
            mSubscriptions.push_back({observer, url, completion});
            if (mHold) return;
            if (!mSIDs.empty()) {
                sid = mSIDs.front();
                mSIDs.erase(mSIDs.begin());
            }
        }
        completion(sid);
    }
    void unsubscribe(const std::string& eventURL, const std::string& sid) override {
        std::lock_guard lock(mMutex);
        mUnsubscribed.emplace_back(eventURL, sid);
    }

    // Replaces whatever is left of the previous script; entries are used from the front, one per
    // SUBSCRIBE.
    void script(std::vector<std::optional<std::string>> sids) {
        std::lock_guard lock(mMutex);
        mSIDs = std::move(sids);
    }
    void hold(bool value) {
        std::lock_guard lock(mMutex);
        mHold = value;
    }
    std::vector<Subscription> subscriptions() const {
        std::lock_guard lock(mMutex);
        return mSubscriptions;
    }
    std::vector<std::pair<std::string, std::string>> unsubscribed() const {
        std::lock_guard lock(mMutex);
        return mUnsubscribed;
    }

private:
    mutable std::mutex mMutex;
    bool mHold = false;
    std::vector<std::optional<std::string>> mSIDs;
    std::vector<Subscription> mSubscriptions;
    std::vector<std::pair<std::string, std::string>> mUnsubscribed;
};

// Serves documents by request path; other paths get 404. A handler may be
// set for a path to answer POSTs (SOAP) itself.
class DocumentServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    // Every request the stub receives is answered through answer.
    DocumentServer()
        : mStub([this](const std::string& request) -> std::optional<std::string> { return answer(request); }) {}

    // Serving the same path again replaces the earlier body and content type.
    void serve(const std::string& path, std::string body, std::string type = "text/xml") {
        std::lock_guard lock(mMutex);
        mDocuments[path] = {std::move(type), std::move(body)};
    }
    // A handler takes precedence over a served document for the same path, whatever the request
    // method.
    void handle(const std::string& path, Handler handler) {
        std::lock_guard lock(mMutex);
        mHandlers[path] = std::move(handler);
    }
    std::string url(const std::string& path) const { return mStub.url(path); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(mStub.port()); }
    // The request lines ("GET /desc.xml") received so far, in order.
    std::vector<std::string> requestLines() const {
        std::vector<std::string> lines;
        for (const auto& request : mStub.requests()) {
            // If a request has no " HTTP/", find returns npos and the whole request is kept as its
            // line.
            const auto end = request.find(" HTTP/");
            lines.push_back(request.substr(0, end));
        }
        return lines;
    }
    std::vector<std::string> requests() const { return mStub.requests(); }

private:
    // The path is the text between the first and second spaces, so "GET /dev/desc.xml HTTP/1.1"
    // gives "/dev/desc.xml". Any query string stays part of the path and must match exactly.
    std::optional<std::string> answer(const std::string& request) {
        const auto space = request.find(' ');
        const auto end = request.find(' ', space + 1);
        const std::string path = request.substr(space + 1, end - space - 1);
        std::lock_guard lock(mMutex);
        if (const auto handler = mHandlers.find(path); handler != mHandlers.end()) return handler->second(request);
        const auto found = mDocuments.find(path);
        if (found == mDocuments.end()) return testing_support::LoopbackHttpStub::Answer(404, "");
        return testing_support::LoopbackHttpStub::Answer(200, found->second.second, found->second.first);
    }

    std::mutex mMutex;
    std::map<std::string, std::pair<std::string, std::string>> mDocuments;
    std::map<std::string, Handler> mHandlers;
    // Declared last, so the stub is constructed after, and destroyed before, the mutex and maps
    // that its callback reads through answer.
    testing_support::LoopbackHttpStub mStub;
};

}  // namespace upnp_test
