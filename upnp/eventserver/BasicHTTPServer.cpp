/*
 * Frames the socket server's chunks into HTTP requests and answers them. DataReceived keeps one
 * partial request per peer address and port under mRequestMutex and feeds it each chunk. Each
 * request that completes goes to every observer that accepts its method, and one owed answer is
 * counted for it. The socket server then calls DataToSend, which turns the owed answers into
 * status lines. ConnectionClosed drops what a closed connection left half received.
 */
#include "upnp/eventserver/BasicHTTPServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace upnp {

namespace {
// 19 bytes; two pipelined requests both answered 200 give one 38-byte buffer.
constexpr char kOK[] = "HTTP/1.1 200 OK\r\n\r\n";

// Writes the dotted address to ip and returns it joined by a colon to the port in host order, so
// two connections from one host get separate table entries.
std::string peerKey(const sockaddr_in* peer, std::string* ip) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer->sin_addr, text, sizeof text);
    *ip = text;
    return *ip + ":" + std::to_string(ntohs(peer->sin_port));
}
}  // namespace

BasicHTTPServer::BasicHTTPServer(std::uint16_t port, SocketServerOptions options)
    : mSocketServer(std::make_unique<SocketServer>(port, std::move(options))) {
    mSocketServer->AddObserver(this);
}

BasicHTTPServer::~BasicHTTPServer() {
    // The server thread calls back into this object: it must be gone first.
    mSocketServer->Stop();
    mSocketServer->RemoveObserver(this);
}

int BasicHTTPServer::Start() { return mSocketServer->Start(); }
int BasicHTTPServer::Stop() { return mSocketServer->Stop(); }

int BasicHTTPServer::AddObserver(BasicHTTPObserver* observer) {
    mObservers.Add(observer);
    return 0;
}

int BasicHTTPServer::RemoveObserver(BasicHTTPObserver* observer) {
    mObservers.Remove(observer);
    return 0;
}

std::size_t BasicHTTPServer::PendingRequests() const {
    std::lock_guard<std::mutex> guard(mRequestMutex);
    return mRequests.size();
}

void BasicHTTPServer::Dispatch(const BasicHTTPRequest& request) {
    mObservers.ForEach([&](BasicHTTPObserver* observer) {
        if (observer->CanProcessMethod(request.method()))
            observer->Request(request.peerIP(), request.peerPort(), request.method(), request.path(), request.version(),
                              request.headers(), request.body(), request.bodyLength());
    });
}

int BasicHTTPServer::DataReceived(const sockaddr_in* peer, int count, const char* bytes) {
    std::string ip;
    const std::string key = peerKey(peer, &ip);
    std::string chunk(bytes, static_cast<std::size_t>(count));
    int result;
    // One chunk may complete a request and begin the next (pipelining,
    // RFC 9112, 9.3): each request is taken apart and answered in order.
    while (true) {
        std::unique_ptr<BasicHTTPRequest> complete;
        {
            std::lock_guard<std::mutex> guard(mRequestMutex);
            auto& slot = mRequests[key];
            if (!slot) slot = std::make_unique<BasicHTTPRequest>(ip, ntohs(peer->sin_port));
            result = slot->AddData(chunk.data(), static_cast<int>(chunk.size()));
            // Refusing also drops answers owed for earlier requests of the same chunk, since the
            // connection closes without a reply.
            if (result < 0) {
                // Refused: nothing of this connection can be framed any more.
                mRequests.erase(key);
                mAnswersPending = 0;
                return kCloseConnection;
            }
            // Incomplete: the entry stays in the table and waits for the next chunk.
            if (result > 0) break;
            // Moved out and erased under the lock, so the remainder starts a fresh request and the
            // observers run without the mutex held.
            complete = std::move(slot);
            mRequests.erase(key);
        }
        chunk = complete->TakeRemainder();
        Dispatch(*complete);
        ++mAnswersPending;
        if (chunk.empty()) break;
    }
    // Example: one full request and half of the next give one owed answer and then a positive
    // result; 0 is returned, so the answer is fetched. With nothing completed, the positive count
    // means no reply.
    return mAnswersPending > 0 ? 0 : result;
}

int BasicHTTPServer::DataToSend(int* count, std::vector<char>* buffer) {
    const int answers = std::exchange(mAnswersPending, 0);
    buffer->clear();
    bool anyObserver = false;
    bool anyAnswered = false;
    for (int i = 0; i < answers; ++i) {
        // Only the first observer answers.
        bool asked = false;
        mObservers.ForEach([&](BasicHTTPObserver* observer) {
            if (std::exchange(asked, true)) return;
            anyObserver = true;
            int code = -1;
            std::map<std::string, std::string> headers;
            std::vector<char> body;
            // A declining first observer leaves this answer without a status line.
            if (!observer->Response(&code, &headers, &body)) return;
            anyAnswered = true;
            // Headers and body of the observer are never sent: a GENA NOTIFY
            // is answered with the bare status line (UDA 1.1, 4.3.2).
            if (code == 200) buffer->insert(buffer->end(), kOK, kOK + std::strlen(kOK));
        });
    }
    // No observer, or no owed answer (the loop never runs), also gives -1.
    if (!anyObserver) return -1;
    // Both results are negative, so nothing is sent: -1 when a code other than 200 came back, -9
    // when the first observer declined every time.
    if (buffer->empty()) return anyAnswered ? -1 : -9;
    *count = static_cast<int>(buffer->size());
    return *count;
}

// A later connection that reuses this address and port then starts with an empty request.
void BasicHTTPServer::ConnectionClosed(const sockaddr_in* peer) {
    std::string ip;
    const std::string key = peerKey(peer, &ip);
    std::lock_guard<std::mutex> guard(mRequestMutex);
    mRequests.erase(key);
}

}  // namespace upnp
