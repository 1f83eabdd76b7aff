#pragma once
// Serves exactly one HTTP/1.1 request on one accepted socket: reads the head,
// finds the handler that takes it, reads the body (fixed length or chunked),
// checks authentication, lets the handler answer, applies the conditional
// request rules, writes the response ("Connection: Close") and ends.
//
// The steps of one connection run one after another on one thread of the
// server's pool; different connections run in parallel. The hooks (virtual
// operations) may be replaced by a subclass made through the server's
// "ConnectionClass" option.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "httpserver/WebServer.h"
#include "httpserver/WebServerHandler.h"
#include "httpserver/WebServerRequest.h"
#include "httpserver/WebServerResponse.h"
#include "platform/core/FileDescriptor.h"
#include "platform/net/HTTPMessage.h"

class WebServerChunkedParser;

class WebServerConnection : public std::enable_shared_from_this<WebServerConnection> {
public:
    WebServerConnection(WebServer& server, WebServerData localAddress, WebServerData remoteAddress, int socket);
    virtual ~WebServerConnection();
    WebServerConnection(const WebServerConnection&) = delete;
    WebServerConnection& operator=(const WebServerConnection&) = delete;

    // Tells the server, calls open() and starts reading the head; false when
    // open() refused (the socket is then closed and the connection ends).
    bool start();

    // --- Hooks ------------------------------------------------------------------
    virtual bool open();
    virtual void didReadBytes(const void* bytes, std::size_t length);
    // bytes is null for file bodies that go from the file to the socket directly.
    virtual void didWriteBytes(const void* bytes, std::size_t length);
    virtual std::string rewriteRequestURL(const std::string& url, const std::string& method,
                                          const WebServerHeaders& headers);
    // Authentication; a response ends the request with it, nullptr lets it through.
    virtual std::shared_ptr<WebServerResponse> preflightRequest(const std::shared_ptr<WebServerRequest>& request);
    virtual void processRequest(const std::shared_ptr<WebServerRequest>& request, WebServerCompletionBlock completion);
    // Conditional requests: 304 or 412 in place of a 2xx response.
    virtual std::shared_ptr<WebServerResponse> overrideResponse(const std::shared_ptr<WebServerResponse>& response,
                                                                const std::shared_ptr<WebServerRequest>& request);
    // Answers with a head of that status and the three fixed fields, then ends.
    virtual void abortRequest(const std::shared_ptr<WebServerRequest>& request, int statusCode);
    // The connection has ended: writes the access log line.
    virtual void close();

    // The conditional-request rules of overrideResponse (RFC 9110 section 13.2.2):
    // If-None-Match decides when present, else If-Modified-Since (whole
    // seconds); a match turns a 2xx response into 304 for GET and HEAD and 412
    // for other methods. Other responses are returned unchanged.
    static std::shared_ptr<WebServerResponse> conditionalResponse(const std::shared_ptr<WebServerResponse>& response,
                                                                  const WebServerRequest& request);

    // What the connection shares with its server; it outlives the server,
    // so a connection still being served never touches a destroyed one.
    const std::shared_ptr<WebServerCore>& core() const { return _core; }
    bool isUsingIPv6() const;
    const WebServerData& localAddressData() const { return _localAddress; }
    const WebServerData& remoteAddressData() const { return _remoteAddress; }
    std::string localAddressString() const;
    std::string remoteAddressString() const;
    std::uint64_t totalBytesRead() const { return _bytesRead; }
    std::uint64_t totalBytesWritten() const { return _bytesWritten; }

    // The server asks the oldest connection still waiting for its head to make
    // room when the connection limit is reached; it closes without an answer,
    // unless request bytes wait in its socket (it declines, and the server
    // asks another one).
    bool isWaitingForHead() const { return _waitingForHead.load(); }
    // True for the one caller that takes a connection still waiting for its
    // head; evict() then closes it. The claim is taken and given back under
    // the server's lock on its connections.
    bool claimForEviction() {
        bool waiting = true;
        if (!_waitingForHead.compare_exchange_strong(waiting, false)) return false;
        _claimedForEviction = true;
        return true;
    }
    // Whether a claim was held; it is given back either way.
    bool releaseEvictionClaim() { return std::exchange(_claimedForEviction, false); }
    void evict();
    // Shuts the socket down so the connection ends at its next step (the
    // server being destroyed).
    void terminate();

private:
    struct IO;
    enum class Phase { Head, Body, Processing, Writing, Lingering, Ended };

    void _readRequestHeaders();
    void _didReadRequestHeaders(std::string head, std::string initialData);
    void _readBodyWithLength(std::uint64_t length, std::string initialData);
    void _continueFixedLengthBody();
    void _readChunkedBodyWithInitialData(std::string initialData);
    void _continueChunkedBody();
    bool _writeBodyPiece(std::string_view data);
    void _finishBody();
    void _failBody(const WebServerError* error, int statusCode);
    void _startProcessingRequest();
    void _finishProcessingRequest(std::shared_ptr<WebServerResponse> response);
    platform::HTTPResponseHead _initializeResponseHeadersWithStatusCode(int statusCode);
    void _setResponseHeader(platform::HTTPResponseHead& head, const std::string& name, const std::string& value);
    void _writeBody();
    void _sendFileBody();
    enum class Step { Continue, Pending, Finished };
    Step _didReadBodyPiece(std::optional<WebServerData> data, const WebServerError* error);
    void _finishWritingBody(bool success);
    enum class SendResult { Done, WouldBlock, Failed };
    SendResult _sendPending();
    void _send(void (WebServerConnection::*next)());
    void _resumeSend();
    void _afterAbort();
    void _afterLastChunkSent();
    void _linger();
    void _continueLinger();
    void _end();
    void _armTimer();
    void _startTimer(std::chrono::steady_clock::time_point expiry);
    void _onTimeout();
    bool _readAvailable(std::size_t maximumLength, std::string_view& data, bool& wouldBlock);
    void _wait(bool forWriting, void (WebServerConnection::*resume)());
    void _abortWithStatus(int statusCode);

    const std::shared_ptr<WebServerCore> _core;
    WebServerData _localAddress;
    WebServerData _remoteAddress;
    platform::FileDescriptor _socket;  // owned from construction; closed by _end or the destructor
    std::uint64_t _bytesRead = 0;
    std::uint64_t _bytesWritten = 0;
    bool _virtualHEAD = false;
    std::string _requestTarget;  // the request-target as sent, for the Digest "uri" check
    std::shared_ptr<WebServerRequest> _request;
    std::shared_ptr<WebServerHandler> _handler;
    std::shared_ptr<WebServerResponse> _response;
    int _statusCode = 0;
    bool _opened = false;
    bool _responseOpened = false;
    bool _ended = false;
    Phase _phase = Phase::Head;
    bool _timedOut = false;
    bool _requestRead = false;  // head and body were read whole
    bool _evicted = false;
    bool _declinedEviction = false;  // may be asked again once its bytes are read
    std::atomic<bool> _waitingForHead{true};
    bool _claimedForEviction = false;  // under the server's lock on its connections
    WebServerConnectionLimits _limits;
    std::shared_ptr<const WebServerSnapshot> _snapshot;  // the server as it was when this connection came
    std::string _buffer;                                 // head bytes, or chunked bytes not yet parsed
    std::size_t _searchFrom = 0;                         // where the search for the end of the head resumes
    std::uint64_t _remaining = 0;                        // fixed-length body bytes still to come
    std::unique_ptr<WebServerChunkedParser> _chunkedParser;
    std::optional<WebServerError> _bodyError;
    std::size_t _lingered = 0;
    std::chrono::steady_clock::time_point _deadline;  // of the head, or of lingering
    std::uint64_t _timerGeneration = 0;               // of the timer's current arming; older firings are ignored
    bool _timerArmed = false;
    bool _waiting = false;                                 // a readiness wait is pending
    std::chrono::steady_clock::time_point _timerExpiry;    // when the armed timer fires
    std::chrono::steady_clock::time_point _timerDeadline;  // when the pending wait times out
    // Bytes waiting to be sent: prefix (head, chunk size line), body piece, suffix.
    std::string _pendingPrefix;
    WebServerData _pendingBody;
    std::string _pendingSuffix;
    std::size_t _pendingOffset = 0;
    bool _pendingMore = false;  // more follows at once (MSG_MORE): the head before a file body
    std::string _unsentHead;    // the response head, sent together with the first body piece
    void (WebServerConnection::*_afterSend)() = nullptr;
    std::unique_ptr<IO> _io;
};
