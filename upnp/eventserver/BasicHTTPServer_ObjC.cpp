/*
 * Adapts the event-callback HTTP server to the BasicHTTPServer_ObjC observer interface. A private
 * Wrapper owns the BasicHTTPServer and registers as its observer. It relays each callback to the
 * outer object's observers and passes that object as sender. Bodies are cut at the first zero byte
 * and header names are upper-cased on the way. start, stop and the address and port queries go
 * through the wrapper to the socket server.
 */
#include "upnp/eventserver/BasicHTTPServer_ObjC.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/core/Log.h"
#include "upnp/eventserver/BasicHTTPServer.h"

namespace upnp {

class BasicHTTPServer_ObjC::Wrapper : public BasicHTTPObserver {
public:
    Wrapper(BasicHTTPServer_ObjC* face, std::uint16_t port, SocketServerOptions options)
        : mFace(face), mServer(std::make_unique<BasicHTTPServer>(port, std::move(options))) {
        mServer->AddObserver(this);
    }
    // Stopping first keeps server-thread callbacks from reaching this object or mFace while they
    // are torn down.
    ~Wrapper() override {
        mServer->Stop();
        mServer->RemoveObserver(this);
    }

    BasicHTTPServer* server() { return mServer.get(); }

    // Every observer is asked; the answer is the last one's, or false with no observers.
    bool CanProcessMethod(const std::string& method) override {
        bool answer = false;
        mFace->mObservers.ForEach(
            [&](BasicHTTPServer_ObjC_Observer* observer) { answer = observer->canProcessMethod(mFace, method); });
        return answer;
    }

    bool Request(const std::string&, std::uint16_t, const std::string& method, const std::string& path,
                 const std::string& version, const std::map<std::string, std::string>& headers, const char* body,
                 int bodyLength) override {
        // Event bodies are XML text: a zero byte ends them.
        const std::size_t textLength = bodyLength > 0 ? strnlen(body, static_cast<std::size_t>(bodyLength)) : 0;
        // A body holding a zero byte is logged, then passed on cut at that byte.
        if (bodyLength > 0 && textLength != static_cast<std::size_t>(bodyLength)) {
            platform::Log("[UPnP] ERROR: real bodylen is " + std::to_string(bodyLength) + ", received bodylen is " +
                          std::to_string(textLength) + " \n Content: " + std::string(body, textLength));
        }
        std::map<std::string, std::string> upper;
        // Only ASCII letters are upper-cased. Names that differ only in case collapse into one
        // entry: std::map visits "Content-Type" before "content-type", so the lower-case one's
        // value ends up under "CONTENT-TYPE".
        for (const auto& [name, value] : headers) {
            std::string key = name;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
            upper[key] = value;
        }
        const std::string bodyText(body, textLength);
        bool answer = false;
        // As for methods, the result is the last observer's.
        mFace->mObservers.ForEach([&](BasicHTTPServer_ObjC_Observer* observer) {
            answer = observer->request(mFace, method, path, version, upper, bodyText);
        });
        return answer;
    }

    bool Response(int* code, std::map<std::string, std::string>* headers, std::vector<char>* body) override {
        // Only the first observer is asked.
        bool asked = false;
        bool answered = false;
        mFace->mObservers.ForEach([&](BasicHTTPServer_ObjC_Observer* observer) {
            if (std::exchange(asked, true)) return;
            int returncode = -1;
            std::map<std::string, std::string> outHeaders;
            std::string outBody;
            // A missing or declining first observer leaves code, headers and body untouched and
            // yields false.
            if (!observer->response(mFace, &returncode, &outHeaders, &outBody)) return;
            *code = returncode;
            *headers = std::move(outHeaders);
            body->assign(outBody.begin(), outBody.end());
            answered = true;
        });
        return answered;
    }

private:
    BasicHTTPServer_ObjC* mFace;
    std::unique_ptr<BasicHTTPServer> mServer;
};

BasicHTTPServer_ObjC::BasicHTTPServer_ObjC() : BasicHTTPServer_ObjC(kDefaultPort) {}

BasicHTTPServer_ObjC::BasicHTTPServer_ObjC(std::uint16_t port, SocketServerOptions options)
    : httpServerWrapper(std::make_unique<Wrapper>(this, port, std::move(options))) {}

// The server thread stops before the wrapper goes, so no callback reads mObservers during
// destruction.
BasicHTTPServer_ObjC::~BasicHTTPServer_ObjC() {
    stop();
    httpServerWrapper.reset();
}

int BasicHTTPServer_ObjC::start() { return httpServerWrapper->server()->Start(); }
int BasicHTTPServer_ObjC::stop() { return httpServerWrapper->server()->Stop(); }

void BasicHTTPServer_ObjC::addObserver(BasicHTTPServer_ObjC_Observer* observer) { mObservers.Add(observer); }

void BasicHTTPServer_ObjC::removeObserver(BasicHTTPServer_ObjC_Observer* observer) { mObservers.Remove(observer); }

std::vector<BasicHTTPServer_ObjC_Observer*> BasicHTTPServer_ObjC::getObservers() const { return mObservers.Snapshot(); }

std::string BasicHTTPServer_ObjC::getIPAddress() {
    // May block while the socket server searches the interfaces, with retries and delays when it
    // has no address yet.
    return httpServerWrapper->server()->GetSocketServer()->GetIPAddress();
}

std::uint16_t BasicHTTPServer_ObjC::getPort() {
    // After Start this is the port actually bound, otherwise the one requested; it lies within
    // 0..65535, so the cast loses nothing.
    return static_cast<std::uint16_t>(httpServerWrapper->server()->GetSocketServer()->GetPort());
}

}  // namespace upnp
