#include "httpserver/WebServerConnection.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "httpserver/WebServerChunkedParser.h"
#include "httpserver/WebServerCore.h"
#include "httpserver/WebServerFileResponse.h"
#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerIOPool.h"
#include "httpserver/WebServerLog.h"
#include "platform/core/Digest.h"
#include "platform/core/Random.h"
#include "platform/core/Text.h"
#include "platform/net/URLLoader.h"

namespace {

constexpr std::size_t kBodyReadSize = 256 * 1024;        // one read of a request body
constexpr int kInlinePieces = 16;                        // body pieces written before other connections get a turn
constexpr std::uint64_t kSendFileThreshold = 64 * 1024;  // file bodies above this go out by sendfile
constexpr std::size_t kSendFileChunk = 4 * 1024 * 1024;  // at most this much per sendfile call
constexpr std::uint64_t kSendBufferForFiles = 2 * 1024 * 1024;

char* ReadBuffer() {
    static thread_local std::unique_ptr<char[]> buffer(new char[kBodyReadSize]);
    return buffer.get();
}

// One nonce per process, as the Digest challenge hands it out (RFC 2617 section 3.2.1).
const std::string& DigestNonce() {
    static const std::string nonce = [] {
        char uuid[37];
        std::uint32_t words[4] = {platform::RandomUInt32(), platform::RandomUInt32(), platform::RandomUInt32(),
                                  platform::RandomUInt32()};
        words[1] = (words[1] & 0xFFFF0FFFu) | 0x00004000u;  // version 4
        words[2] = (words[2] & 0x3FFFFFFFu) | 0x80000000u;  // RFC 4122 variant
        std::snprintf(uuid, sizeof(uuid), "%08X-%04X-%04X-%04X-%04X%08X", words[0], words[1] >> 16, words[1] & 0xFFFF,
                      words[2] >> 16, words[2] & 0xFFFF, words[3]);
        return WebServerMD5HexDigestOfString(uuid);
    }();
    return nonce;
}

// ASCII case folding, as header names and fixed paths are compared.
using platform::EqualsIgnoringCase;

using platform::LowercaseASCII;

// host [ ":" port ] as RFC 3986 section 3.2.2 allows it: registered names,
// IPv4 and bracketed IPv6 literals; no "/", "?", "#", "@" or blanks.
bool IsValidAuthority(std::string_view authority) {
    for (unsigned char c : authority) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

// Everything of one connection runs on the one thread of its context.
struct WebServerConnection::IO {
    explicit IO(asio::io_context& loop) : context(loop), descriptor(loop), timer(loop) {}
    asio::io_context& context;
    // For readiness only; reads and writes are ours. The socket is registered
    // with the event loop at its first wait: a short request answered at once
    // never waits, and its connection then costs no registration.
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer timer;
};

WebServerConnection::WebServerConnection(WebServer& server, WebServerData localAddress, WebServerData remoteAddress,
                                         int socket)
    : _core(server.core()),
      _localAddress(std::move(localAddress)),
      _remoteAddress(std::move(remoteAddress)),
      _limits(_core->limits()),
      _snapshot(server.snapshot() ? server.snapshot() : std::make_shared<const WebServerSnapshot>()),
      _io(std::make_unique<IO>(WebServerIOPool::shared().currentOrNextContext())) {
    // Taken last: a constructor that fails before leaves the socket to the caller.
    _socket.reset(socket);
}

WebServerConnection::~WebServerConnection() {
    if (!_ended) {
        // Never started, or ended without _end(): the socket is still ours,
        // and closes with _socket.
        if (_io && _io->descriptor.is_open()) _io->descriptor.release();
    }
}

bool WebServerConnection::start() {
    _core->willStartConnection(*this);
    if (!open()) {
        _end();
        return false;
    }
    _opened = true;
    _deadline = std::chrono::steady_clock::now() + _limits.headTimeout;
    _buffer.reserve(1024);
    auto self = shared_from_this();
    asio::post(_io->context, [self] { self->_readRequestHeaders(); });
    return true;
}

// --- Hooks --------------------------------------------------------------------------------

bool WebServerConnection::open() { return true; }

void WebServerConnection::didReadBytes(const void*, std::size_t length) { _bytesRead += length; }

void WebServerConnection::didWriteBytes(const void*, std::size_t length) { _bytesWritten += length; }

std::string WebServerConnection::rewriteRequestURL(const std::string& url, const std::string&,
                                                   const WebServerHeaders&) {
    return url;
}

std::shared_ptr<WebServerResponse> WebServerConnection::preflightRequest(
    const std::shared_ptr<WebServerRequest>& request) {
    const auto& basicAccounts = _snapshot->authenticationBasicAccounts;
    const auto& digestAccounts = _snapshot->authenticationDigestAccounts;
    const auto& headers = request->headers();
    auto authorization = headers.find("Authorization");

    if (!basicAccounts.empty()) {
        if (authorization != headers.end() && authorization->second.rfind("Basic ", 0) == 0) {
            std::string_view credentials = std::string_view(authorization->second).substr(6);
            bool matched = false;
            // Every account is compared, each in constant time, so the answer's
            // timing tells nothing about the stored values.
            for (const auto& account : basicAccounts) {
                matched |= platform::ConstantTimeEquals(credentials, account.second);
            }
            if (matched) return nullptr;
        }
        auto response = WebServerResponse::responseWithStatusCode(401);
        response->setValue("Basic realm=\"" + _snapshot->authenticationRealm + "\"", "WWW-Authenticate");
        return response;
    }

    if (!digestAccounts.empty()) {
        const std::string& realm = _snapshot->authenticationRealm;
        const std::string& nonce = DigestNonce();
        bool stale = false;
        if (authorization != headers.end() && authorization->second.rfind("Digest ", 0) == 0) {
            const std::string& value = authorization->second;
            auto givenRealm = WebServerHeaderParameterValue(value, "realm");
            auto givenNonce = WebServerHeaderParameterValue(value, "nonce");
            if (givenRealm && *givenRealm == realm) {
                if (givenNonce && *givenNonce == nonce) {
                    auto username = WebServerHeaderParameterValue(value, "username");
                    auto uri = WebServerHeaderParameterValue(value, "uri");
                    auto given = WebServerHeaderParameterValue(value, "response");
                    auto account = username ? digestAccounts.find(*username) : digestAccounts.end();
                    // RFC 7616 section 3.4.6: the uri must name this request;
                    // without a known user, a uri and a response nothing is computed.
                    if (account != digestAccounts.end() && uri && given && *uri == _requestTarget) {
                        const std::string method = _virtualHEAD ? "GET" : request->method();
                        const std::string ha2 = WebServerMD5HexDigestOfString(method + ":" + *uri);
                        const std::string expected =
                            WebServerMD5HexDigestOfString(account->second + ":" + nonce + ":" + ha2);
                        if (platform::ConstantTimeEquals(expected, LowercaseASCII(*given))) return nullptr;
                    }
                } else if (givenNonce && !givenNonce->empty()) {
                    stale = true;
                }
            }
        }
        auto response = WebServerResponse::responseWithStatusCode(401);
        response->setValue("Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"" + (stale ? ", stale=TRUE" : ""),
                           "WWW-Authenticate");
        return response;
    }
    return nullptr;
}

void WebServerConnection::processRequest(const std::shared_ptr<WebServerRequest>& request,
                                         WebServerCompletionBlock completion) {
    _handler->asyncProcessBlock()(request, std::move(completion));
}

std::shared_ptr<WebServerResponse> WebServerConnection::overrideResponse(
    const std::shared_ptr<WebServerResponse>& response, const std::shared_ptr<WebServerRequest>& request) {
    return conditionalResponse(response, *request);
}

std::shared_ptr<WebServerResponse> WebServerConnection::conditionalResponse(
    const std::shared_ptr<WebServerResponse>& response, const WebServerRequest& request) {
    if (!response || response->statusCode() < 200 || response->statusCode() >= 300) return response;
    bool notModified = false;
    if (request.ifNoneMatch()) {
        // RFC 9110 section 13.2.2: If-None-Match is evaluated instead of
        // If-Modified-Since whenever it is present.
        notModified = response->eTag() && WebServerETagMatches(*request.ifNoneMatch(), *response->eTag());
    } else if (request.ifModifiedSince() && response->lastModifiedDate()) {
        // HTTP dates carry whole seconds (RFC 9110 section 5.6.7), so the
        // modification time is compared without its fraction.
        auto modified = std::chrono::floor<std::chrono::seconds>(*response->lastModifiedDate());
        notModified = modified <= *request.ifModifiedSince();
    }
    if (!notModified) return response;
    const bool safe = request.method() == "GET" || request.method() == "HEAD";
    auto replacement = WebServerResponse::responseWithStatusCode(safe ? 304 : 412);
    replacement->setCacheControlMaxAge(response->cacheControlMaxAge());
    replacement->setLastModifiedDate(response->lastModifiedDate());
    replacement->setETag(response->eTag());
    return replacement;
}

void WebServerConnection::abortRequest(const std::shared_ptr<WebServerRequest>&, int statusCode) {
    _statusCode = statusCode;
    _pendingPrefix = _initializeResponseHeadersWithStatusCode(statusCode).serialize();
    _pendingBody.clear();
    _pendingSuffix.clear();
    _pendingOffset = 0;
    _send(&WebServerConnection::_afterAbort);
}

void WebServerConnection::close() {
    if (WebServerGetLogLevel() > kWebServerLoggingLevel_Verbose) return;
    const std::string local = localAddressString();
    const std::string remote = remoteAddressString();
    if (_request) {
        const std::string method = _virtualHEAD ? "HEAD" : _request->method();
        WEBSERVER_LOG_VERBOSE("[%s] %s %i \"%s %s\" (%llu | %llu)", local.c_str(), remote.c_str(), _statusCode,
                              method.c_str(), _request->path().c_str(), static_cast<unsigned long long>(_bytesRead),
                              static_cast<unsigned long long>(_bytesWritten));
    } else {
        WEBSERVER_LOG_VERBOSE("[%s] %s %i \"(invalid request)\" (%llu | %llu)", local.c_str(), remote.c_str(),
                              _statusCode, static_cast<unsigned long long>(_bytesRead),
                              static_cast<unsigned long long>(_bytesWritten));
    }
}

// --- Properties -------------------------------------------------------------------------

bool WebServerConnection::isUsingIPv6() const {
    return _localAddress.size() >= sizeof(sa_family_t) &&
           reinterpret_cast<const sockaddr*>(_localAddress.data())->sa_family == AF_INET6;
}

std::string WebServerConnection::localAddressString() const {
    return WebServerSocketAddressString(_localAddress, true).value_or("");
}

std::string WebServerConnection::remoteAddressString() const {
    return WebServerSocketAddressString(_remoteAddress, true).value_or("");
}

void WebServerConnection::evict() {
    auto self = shared_from_this();
    asio::post(_io->context, [self] {
        if (self->_ended) return;  // its end gave the claim back
        // A head that completed meanwhile keeps its connection, and so do
        // request bytes waiting in the socket: a working client whose
        // connection has not read them yet.
        int waiting = 0;
        if (self->_phase != Phase::Head || (::ioctl(self->_socket.get(), FIONREAD, &waiting) == 0 && waiting > 0)) {
            self->_declinedEviction = self->_phase == Phase::Head;
            self->_core->evictionDeclined(*self);
            return;
        }
        self->_evicted = true;
        asio::error_code ignored;
        self->_io->descriptor.cancel(ignored);
    });
}

void WebServerConnection::terminate() {
    auto self = shared_from_this();
    asio::post(_io->context, [self] {
        if (!self->_ended) ::shutdown(self->_socket.get(), SHUT_RDWR);
    });
}

// --- Socket readiness and time-outs -----------------------------------------------------

// One timer per connection, armed at most once at a time: each wait only
// moves the deadline, and the timer re-arms itself when it fires early, so a
// stream of short waits costs no timer operations.
void WebServerConnection::_armTimer() {
    const auto now = std::chrono::steady_clock::now();
    switch (_phase) {
    case Phase::Head:
    case Phase::Lingering:
        _timerDeadline = _deadline;
        break;
    case Phase::Body:
        _timerDeadline = now + _limits.bodyIdleTimeout;
        break;
    default:
        _timerDeadline = now + _limits.writeIdleTimeout;
        break;
    }
    if (_timerArmed && _timerExpiry <= _timerDeadline) return;
    _startTimer(_timerDeadline);
}

void WebServerConnection::_startTimer(std::chrono::steady_clock::time_point expiry) {
    const std::uint64_t generation = ++_timerGeneration;
    _timerArmed = true;
    _timerExpiry = expiry;
    _io->timer.expires_at(expiry);
    auto self = shared_from_this();
    _io->timer.async_wait([self, generation](const asio::error_code& error) {
        if (generation != self->_timerGeneration) return;  // re-armed or cancelled since
        self->_timerArmed = false;
        if (!error) self->_onTimeout();
    });
}

void WebServerConnection::_onTimeout() {
    if (_ended || !_waiting) return;
    if (std::chrono::steady_clock::now() < _timerDeadline) return _startTimer(_timerDeadline);
    _timedOut = true;
    asio::error_code ignored;
    _io->descriptor.cancel(ignored);
}

void WebServerConnection::_wait(bool forWriting, void (WebServerConnection::*resume)()) {
    // Evicted before its first wait (the notice can overtake the connection's
    // own first step): there was no wait to cancel, so end here instead of
    // holding the slot until the head time-out.
    if (_evicted && _phase == Phase::Head) return _end();
    if (_declinedEviction && _phase == Phase::Head) {
        // Its bytes are read and the head is still incomplete: a slow client
        // may be asked to give way again.
        _declinedEviction = false;
        _waitingForHead = true;
    }
    if (!_io->descriptor.is_open()) {
        asio::error_code error;
        _io->descriptor.assign(_socket.get(), error);
        if (error) {
            WEBSERVER_LOG_ERROR("Failed watching socket %i: %s (%i)", _socket.get(), error.message().c_str(),
                                error.value());
            return _end();
        }
    }
    _armTimer();
    _waiting = true;
    auto self = shared_from_this();
    auto kind = forWriting ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
    _io->descriptor.async_wait(kind, [self, resume](const asio::error_code& error) {
        self->_waiting = false;
        if (self->_ended) return;
        if (self->_evicted) return self->_end();
        if (self->_timedOut) {
            self->_timedOut = false;
            switch (self->_phase) {
            case Phase::Head:
                WEBSERVER_LOG_ERROR("Timed out reading request headers from socket %i", self->_socket.get());
                return self->_abortWithStatus(408);
            case Phase::Body:
                WEBSERVER_LOG_ERROR("Timed out reading request body from socket %i", self->_socket.get());
                return self->_abortWithStatus(408);
            case Phase::Writing:
                WEBSERVER_LOG_ERROR("Timed out writing to socket %i", self->_socket.get());
                return self->_end();
            default:
                return self->_end();
            }
        }
        if (error) {
            WEBSERVER_LOG_ERROR("Error while waiting on socket %i: %s (%i)", self->_socket.get(),
                                error.message().c_str(), error.value());
            return self->_end();
        }
        (self.get()->*resume)();
    });
}

bool WebServerConnection::_readAvailable(std::size_t maximumLength, std::string_view& data, bool& wouldBlock) {
    wouldBlock = false;
    char* buffer = ReadBuffer();
    const std::size_t length = std::min(maximumLength, kBodyReadSize);
    for (;;) {
        ssize_t result = ::recv(_socket.get(), buffer, length, 0);
        if (result > 0) {
            didReadBytes(buffer, static_cast<std::size_t>(result));
            data = std::string_view(buffer, static_cast<std::size_t>(result));
            return true;
        }
        if (result == 0) {
            if (_bytesRead == 0) {
                WEBSERVER_LOG_WARNING("No data received from socket %i", _socket.get());
            } else {
                WEBSERVER_LOG_ERROR("No more data available on socket %i", _socket.get());
            }
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wouldBlock = true;
            return false;
        }
        WEBSERVER_LOG_ERROR("Error while reading from socket %i: %s (%i)", _socket.get(), std::strerror(errno), errno);
        return false;
    }
}

// --- Head ---------------------------------------------------------------------------------

void WebServerConnection::_readRequestHeaders() {
    for (;;) {
        std::string_view data;
        bool wouldBlock;
        // Never more than one byte past the limit, so an endless head is
        // noticed without holding more of it.
        const std::size_t room = _limits.maximumHeadSize + 1 - std::min(_buffer.size(), _limits.maximumHeadSize);
        if (!_readAvailable(room, data, wouldBlock)) {
            if (wouldBlock) return _wait(false, &WebServerConnection::_readRequestHeaders);
            WEBSERVER_LOG_ERROR("Failed parsing request headers from socket %i", _socket.get());
            return _abortWithStatus(500);
        }
        _buffer.append(data);
        // Resume the search where the last one stopped (three bytes back, for
        // a terminator split across reads), so a head read in many pieces
        // costs linear time.
        std::size_t end = _buffer.find("\r\n\r\n", _searchFrom >= 3 ? _searchFrom - 3 : 0);
        if (end == std::string::npos) {
            _searchFrom = _buffer.size();
            if (_buffer.size() > _limits.maximumHeadSize) {
                WEBSERVER_LOG_ERROR("Request headers too large on socket %i", _socket.get());
                return _abortWithStatus(431);
            }
            continue;
        }
        if (end + 4 > _limits.maximumHeadSize) {
            WEBSERVER_LOG_ERROR("Request headers too large on socket %i", _socket.get());
            return _abortWithStatus(431);
        }
        std::string head = _buffer.substr(0, end + 4);
        std::string initialData = _buffer.substr(end + 4);
        _buffer.clear();
        _buffer.shrink_to_fit();
        _waitingForHead = false;
        return _didReadRequestHeaders(std::move(head), std::move(initialData));
    }
}

void WebServerConnection::_didReadRequestHeaders(std::string headBytes, std::string initialData) {
    platform::HTTPRequestHead head;
    switch (platform::ParseHTTPRequestHead(headBytes, head)) {
    case platform::HTTPHeadParseResult::Complete:
        break;
    case platform::HTTPHeadParseResult::TargetTooLong:
        WEBSERVER_LOG_ERROR("Failed parsing request headers from socket %i", _socket.get());
        return _abortWithStatus(414);
    case platform::HTTPHeadParseResult::FieldsTooLarge:
        WEBSERVER_LOG_ERROR("Failed parsing request headers from socket %i", _socket.get());
        return _abortWithStatus(431);
    case platform::HTTPHeadParseResult::Malformed:
        // RFC 9112 section 2.2: a malformed request head is the client's error.
        WEBSERVER_LOG_ERROR("Failed parsing request headers from socket %i", _socket.get());
        return _abortWithStatus(400);
    }

    std::string method = head.method;
    if (_snapshot->mapHEADToGET && method == "HEAD") {
        method = "GET";
        _virtualHEAD = true;
    }
    WebServerHeaders headers;
    for (auto& [name, value] : head.fields) headers.emplace(name, value);
    _requestTarget = head.target;

    std::string url;
    auto host = headers.find("Host");
    if (host != headers.end() && !IsValidAuthority(host->second)) {
        // RFC 9112 section 3.2: an invalid Host is answered 400; here it would
        // also become part of the URL whose path names the resource.
        WEBSERVER_LOG_ERROR("Invalid 'Host' header on socket %i", _socket.get());
        return _abortWithStatus(400);
    }
    if (head.target.rfind("http://", 0) == 0 || head.target.rfind("https://", 0) == 0) {
        url = head.target;
    } else {
        // Without a Host (HTTP/1.0) the address the client reached stands in;
        // an IPv6 one in brackets, or the URL would not parse.
        std::string authority = host != headers.end() && !host->second.empty()
                                    ? host->second
                                    : WebServerSocketAddressAuthority(_localAddress).value_or("");
        url = "http://" + authority + (head.target == "*" ? "/" : head.target);
    }
    url = rewriteRequestURL(url, method, headers);

    const auto parts = platform::URLLoader::pathAndQuery(url);
    if (!parts) {
        // RFC 9112 section 3.2: a target that is no usable URL (a port out of
        // range, a broken address literal) is answered 400.
        WEBSERVER_LOG_ERROR("Invalid request URL on socket %i", _socket.get());
        return _abortWithStatus(400);
    }
    const std::string& rawPath = parts->path;
    const std::optional<std::string>& rawQuery = parts->query;
    auto path = WebServerPercentUnescapeString(rawPath);
    if (!path) {
        // Escapes that are not UTF-8 (overlong "%C0%AE" dots among them) name
        // nothing this server has.
        WEBSERVER_LOG_ERROR("Invalid request path on socket %i", _socket.get());
        return _abortWithStatus(404);
    }
    std::optional<WebServerQuery> query = rawQuery ? WebServerDecodeURLEncodedForm(*rawQuery) : WebServerQuery();

    // RFC 9112 section 6.3: a Content-Length that is not a number, or one
    // beside chunked transfer coding, leaves the body's end unknown.
    auto contentLength = headers.find("Content-Length");
    auto transferEncoding = headers.find("Transfer-Encoding");
    if (contentLength != headers.end()) {
        if (!WebServerParseContentLength(contentLength->second)) {
            WEBSERVER_LOG_ERROR("Invalid 'Content-Length' header on socket %i", _socket.get());
            return _abortWithStatus(400);
        }
        if (transferEncoding != headers.end()) {
            WEBSERVER_LOG_ERROR("Unsupported 'Transfer-Encoding' / 'Content-Length' header combination on socket %i",
                                _socket.get());
            return _abortWithStatus(400);
        }
    }
    // RFC 9112 sections 6.1 and 6.3: a coding this server cannot decode is
    // answered 501, and chunked repeated or not last (the body's end then
    // unknown) 400, whatever the method; the connection closes after either,
    // so no byte of that body is ever read as a request of its own.
    if (transferEncoding != headers.end()) {
        switch (WebServerParseTransferEncoding(transferEncoding->second)) {
        case WebServerTransferCoding::Chunked:
            break;
        case WebServerTransferCoding::Unsupported:
            WEBSERVER_LOG_ERROR("Unsupported 'Transfer-Encoding' header '%s' on socket %i",
                                transferEncoding->second.c_str(), _socket.get());
            return _abortWithStatus(501);
        case WebServerTransferCoding::Malformed:
            WEBSERVER_LOG_ERROR("Invalid 'Transfer-Encoding' header '%s' on socket %i",
                                transferEncoding->second.c_str(), _socket.get());
            return _abortWithStatus(400);
        }
    }

    for (const auto& handler : _snapshot->handlers) {
        _handler = handler;
        _request = handler->matchBlock()(method, url, headers, *path, query);
        if (_request) break;
    }
    if (!_request) {
        _handler.reset();
        _request = WebServerRequest::create(method, url, headers, *path, query);
        return _abortWithStatus(405);
    }
    _request->setLocalAddressData(_localAddress);
    _request->setRemoteAddressData(_remoteAddress);

    if (!_request->hasBody()) return _startProcessingRequest();

    _request->prepareForWriting();
    if (!_request->usesChunkedTransferEncoding() && initialData.size() > _request->contentLength()) {
        WEBSERVER_LOG_ERROR("Unexpected 'Content-Length' header value on socket %i", _socket.get());
        return _abortWithStatus(400);
    }
    auto expect = headers.find("Expect");
    if (expect != headers.end()) {
        if (!EqualsIgnoringCase(expect->second, "100-continue")) {
            WEBSERVER_LOG_ERROR("Unsupported 'Expect' / 'Content-Length' header combination on socket %i",
                                _socket.get());
            return _abortWithStatus(417);
        }
        // RFC 9110 section 10.1.1: the interim answer before the body is read.
        _buffer = std::move(initialData);
        _pendingPrefix = "HTTP/1.1 100 Continue\r\n\r\n";
        _pendingBody.clear();
        _pendingSuffix.clear();
        _pendingOffset = 0;
        _phase = Phase::Body;
        return _send(&WebServerConnection::_finishBody);  // _finishBody doubles as "start reading the body"
    }
    _phase = Phase::Body;
    if (_request->usesChunkedTransferEncoding()) return _readChunkedBodyWithInitialData(std::move(initialData));
    return _readBodyWithLength(_request->contentLength(), std::move(initialData));
}

// --- Body ---------------------------------------------------------------------------------

void WebServerConnection::_failBody(const WebServerError* error, int statusCode) {
    // A body the request refuses to keep in memory is the client's to shrink.
    if (error && error->domain() == kWebServerErrorDomain && error->code() == kWebServerErrorCodeBodyTooLarge) {
        statusCode = 413;
    }
    _abortWithStatus(statusCode);
}

bool WebServerConnection::_writeBodyPiece(std::string_view data) {
    WebServerError error;
    if (_request->performWriteData(data, &error)) return true;
    WEBSERVER_LOG_ERROR("Failed writing request body on socket %i: %s", _socket.get(), error.description().c_str());
    _bodyError = error;
    return false;
}

void WebServerConnection::_readBodyWithLength(std::uint64_t length, std::string initialData) {
    WebServerError error;
    if (!_request->performOpen(&error)) {
        WEBSERVER_LOG_ERROR("Failed opening request body for socket %i: %s", _socket.get(),
                            error.description().c_str());
        return _failBody(&error, 500);
    }
    if (!initialData.empty() && !_writeBodyPiece(initialData)) {
        WebServerError closeError;
        if (!_request->performClose(&closeError)) {
            WEBSERVER_LOG_ERROR("Failed closing request body for socket %i: %s", _socket.get(),
                                closeError.description().c_str());
        }
        return _failBody(&*_bodyError, 500);
    }
    _remaining = length - initialData.size();
    _continueFixedLengthBody();
}

void WebServerConnection::_continueFixedLengthBody() {
    while (_remaining > 0) {
        std::string_view data;
        bool wouldBlock;
        if (!_readAvailable(static_cast<std::size_t>(std::min<std::uint64_t>(_remaining, kBodyReadSize)), data,
                            wouldBlock)) {
            if (wouldBlock) return _wait(false, &WebServerConnection::_continueFixedLengthBody);
            return _end();  // the peer is gone or broke the connection
        }
        if (!_writeBodyPiece(data)) {
            WebServerError closeError;
            _request->performClose(&closeError);
            return _failBody(&*_bodyError, 500);
        }
        _remaining -= data.size();
    }
    WebServerError error;
    if (!_request->performClose(&error)) {
        WEBSERVER_LOG_ERROR("Failed closing request body for socket %i: %s", _socket.get(),
                            error.description().c_str());
        return _failBody(&error, 500);
    }
    _startProcessingRequest();
}

void WebServerConnection::_readChunkedBodyWithInitialData(std::string initialData) {
    WebServerError error;
    if (!_request->performOpen(&error)) {
        WEBSERVER_LOG_ERROR("Failed opening request body for socket %i: %s", _socket.get(),
                            error.description().c_str());
        return _failBody(&error, 500);
    }
    _chunkedParser =
        std::make_unique<WebServerChunkedParser>([this](std::string_view data) { return _writeBodyPiece(data); });
    _buffer = std::move(initialData);
    _continueChunkedBody();
}

void WebServerConnection::_continueChunkedBody() {
    for (;;) {
        std::string_view data = _buffer;
        if (data.empty()) {
            bool wouldBlock;
            if (!_readAvailable(kBodyReadSize, data, wouldBlock)) {
                if (wouldBlock) return _wait(false, &WebServerConnection::_continueChunkedBody);
                return _end();  // the peer is gone or broke the connection
            }
        }
        // Chunk data goes on to the request as it arrives; nothing is kept
        // between reads but the parser's own bounded state.
        const auto result = _chunkedParser->append(data);
        _buffer.clear();
        if (result == WebServerChunkedParser::Result::NeedMoreData) continue;
        if (result == WebServerChunkedParser::Result::Complete) break;
        switch (_chunkedParser->failure()) {
        case WebServerChunkedParser::Failure::MissingTerminatingCRLF:
            WEBSERVER_LOG_ERROR("Missing terminating CRLF sequence for chunk reading request body on socket %i",
                                _socket.get());
            break;
        case WebServerChunkedParser::Failure::WriterFailed:
            break;  // logged when the write failed
        default:
            WEBSERVER_LOG_ERROR("Invalid chunk length reading request body on socket %i", _socket.get());
            break;
        }
        WebServerError closeError;
        _request->performClose(&closeError);
        if (_bodyError) return _failBody(&*_bodyError, 500);
        return _abortWithStatus(400);
    }
    _chunkedParser.reset();
    WebServerError error;
    if (!_request->performClose(&error)) {
        WEBSERVER_LOG_ERROR("Failed closing request body for socket %i: %s", _socket.get(),
                            error.description().c_str());
        return _failBody(&error, 500);
    }
    _startProcessingRequest();
}

// Continues once the interim 100 answer has gone out.
void WebServerConnection::_finishBody() {
    std::string initialData = std::move(_buffer);
    _buffer.clear();
    if (_request->usesChunkedTransferEncoding()) return _readChunkedBodyWithInitialData(std::move(initialData));
    _readBodyWithLength(_request->contentLength(), std::move(initialData));
}

// --- Processing ---------------------------------------------------------------------------

void WebServerConnection::_startProcessingRequest() {
    _phase = Phase::Processing;
    _requestRead = true;
    if (auto response = preflightRequest(_request)) return _finishProcessingRequest(std::move(response));
    auto self = shared_from_this();
    auto called = std::make_shared<std::atomic<bool>>(false);
    processRequest(_request, [self, called](std::shared_ptr<WebServerResponse> response) {
        if (called->exchange(true)) {
            WEBSERVER_LOG_ERROR("Handler completion called more than once on socket %i; ignored", self->_socket.get());
            return;
        }
        asio::post(self->_io->context, [self, response = std::move(response)]() mutable {
            self->_finishProcessingRequest(std::move(response));
        });
    });
}

platform::HTTPResponseHead WebServerConnection::_initializeResponseHeadersWithStatusCode(int statusCode) {
    platform::HTTPResponseHead head(statusCode);
    head.setField("Connection", "Close");
    _setResponseHeader(head, "Server", _snapshot->serverName);
    head.setField("Date", WebServerHTTPDateString(std::chrono::system_clock::now()));
    return head;
}

void WebServerConnection::_setResponseHeader(platform::HTTPResponseHead& head, const std::string& name,
                                             const std::string& value) {
    // A CR, LF or NUL would end the field early and let the rest of the value
    // be read as fields or a body of its own (RFC 9110 section 5.5).
    if (!head.setField(name, value)) {
        WEBSERVER_LOG_ERROR("Dropping invalid response header '%s' on socket %i", name.c_str(), _socket.get());
    }
}

void WebServerConnection::_finishProcessingRequest(std::shared_ptr<WebServerResponse> response) {
    if (response) {
        response = overrideResponse(response, _request);
        if (response && response->hasBody()) {
            response->prepareForReading();
            if (!_virtualHEAD) {
                WebServerError error;
                if (!response->performOpen(&error)) {
                    WEBSERVER_LOG_ERROR("Failed opening response body for socket %i: %s", _socket.get(),
                                        error.description().c_str());
                    response.reset();
                } else {
                    _responseOpened = true;
                }
            }
        }
    }
    if (!response) return _abortWithStatus(500);
    _response = response;
    _statusCode = response->statusCode();

    platform::HTTPResponseHead head = _initializeResponseHeadersWithStatusCode(_statusCode);
    if (response->lastModifiedDate()) {
        head.setField("Last-Modified", WebServerHTTPDateString(*response->lastModifiedDate()));
    }
    if (response->eTag()) {
        // An entity tag is a quoted string (RFC 9110 section 8.8.3).
        const std::string& tag = *response->eTag();
        const bool quoted = (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') || tag.rfind("W/\"", 0) == 0;
        _setResponseHeader(head, "ETag", quoted ? tag : "\"" + tag + "\"");
    }
    if (_statusCode >= 200 && _statusCode < 300) {
        head.setField("Cache-Control", response->cacheControlMaxAge() > 0
                                           ? "max-age=" + std::to_string(response->cacheControlMaxAge()) + ", public"
                                           : std::string("no-cache"));
    }
    if (response->contentType()) {
        _setResponseHeader(head, "Content-Type", WebServerCanonicalHeaderValue(*response->contentType()));
    }
    if (response->contentLength() != kWebServerUnknown) {
        head.setField("Content-Length", std::to_string(response->contentLength()));
    }
    if (response->usesChunkedTransferEncoding()) head.setField("Transfer-Encoding", "chunked");
    for (const auto& [name, value] : response->additionalHeaders()) _setResponseHeader(head, name, value);

    _phase = Phase::Writing;
    _unsentHead = head.serialize();
    if (response->hasBody() && !_virtualHEAD) {
        // Larger files go from the page cache to the socket without passing
        // through this process; small ones leave with the head in one write.
        auto* file = dynamic_cast<WebServerFileResponse*>(response.get());
        if (file && !response->isGZipContentEncodingEnabled() && !response->usesChunkedTransferEncoding() &&
            response->contentLength() > kSendFileThreshold) {
            _pendingPrefix = std::move(_unsentHead);
            _unsentHead.clear();
            _pendingBody.clear();
            _pendingSuffix.clear();
            _pendingOffset = 0;
            _pendingMore = true;
            // A fresh connection starts with a small send buffer that grows
            // only as acknowledgements come back; a large file body gets room
            // for a few megabytes at once, so it goes out in a few calls.
            int room = static_cast<int>(std::min<std::uint64_t>(response->contentLength(), kSendBufferForFiles));
            ::setsockopt(_socket.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
            return _send(&WebServerConnection::_sendFileBody);
        }
        return _writeBody();
    }
    _pendingPrefix = std::move(_unsentHead);
    _unsentHead.clear();
    _pendingBody.clear();
    _pendingSuffix.clear();
    _pendingOffset = 0;
    _send(&WebServerConnection::_afterLastChunkSent);
}

// --- Writing ------------------------------------------------------------------------------

WebServerConnection::SendResult WebServerConnection::_sendPending() {
    for (;;) {
        const std::size_t total = _pendingPrefix.size() + _pendingBody.size() + _pendingSuffix.size();
        if (_pendingOffset >= total) return SendResult::Done;
        struct iovec parts[3];
        int count = 0;
        std::size_t skip = _pendingOffset;
        for (std::string_view part :
             {std::string_view(_pendingPrefix), std::string_view(_pendingBody), std::string_view(_pendingSuffix)}) {
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            parts[count].iov_base = const_cast<char*>(part.data() + skip);
            parts[count].iov_len = part.size() - skip;
            ++count;
            skip = 0;
        }
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL: a peer that went away is an error here, never SIGPIPE.
        ssize_t result =
            ::sendmsg(_socket.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT | (_pendingMore ? MSG_MORE : 0));
        if (result > 0) {
            didWriteBytes(parts[0].iov_base, static_cast<std::size_t>(result));
            _pendingOffset += static_cast<std::size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendResult::WouldBlock;
        WEBSERVER_LOG_ERROR("Error while writing to socket %i: %s (%i)", _socket.get(), std::strerror(errno), errno);
        return SendResult::Failed;
    }
}

void WebServerConnection::_send(void (WebServerConnection::*next)()) {
    switch (_sendPending()) {
    case SendResult::Done:
        _pendingPrefix.clear();
        _pendingBody.clear();
        _pendingSuffix.clear();
        _pendingOffset = 0;
        return (this->*next)();
    case SendResult::WouldBlock:
        _afterSend = next;
        return _wait(true, &WebServerConnection::_resumeSend);
    case SendResult::Failed:
        if (_phase == Phase::Writing && _response) return _finishWritingBody(false);
        return _end();
    }
}

void WebServerConnection::_resumeSend() { _send(_afterSend); }

void WebServerConnection::_sendFileBody() {
    _pendingMore = false;
    auto* file = static_cast<WebServerFileResponse*>(_response.get());
    for (int piece = 0; piece < kInlinePieces; ++piece) {
        WebServerError error;
        const long long sent = file->sendToSocket(_socket.get(), kSendFileChunk, &error);
        if (sent > 0) {
            didWriteBytes(nullptr, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent == 0) return _finishWritingBody(true);
        const int number = errno;
        if (number == EAGAIN || number == EWOULDBLOCK) return _wait(true, &WebServerConnection::_sendFileBody);
        if (error.domain() == kWebServerErrorDomain) {
            WEBSERVER_LOG_ERROR("Failed reading response body for socket %i: %s", _socket.get(),
                                error.description().c_str());
        } else {
            WEBSERVER_LOG_ERROR("Error while writing to socket %i: %s (%i)", _socket.get(), std::strerror(number),
                                number);
        }
        return _finishWritingBody(false);
    }
    auto self = shared_from_this();
    asio::post(_io->context, [self] {
        if (!self->_ended) self->_sendFileBody();
    });
}

void WebServerConnection::_writeBody() {
    struct Delivery {
        std::mutex mutex;  // guards every field
        bool returned = false;
        bool completed = false;
        std::optional<WebServerData> data;
        std::optional<WebServerError> error;
    };
    for (int piece = 0; piece < kInlinePieces; ++piece) {
        auto delivery = std::make_shared<Delivery>();
        auto self = shared_from_this();
        _response->performReadDataWithCompletion(
            [self, delivery](std::optional<WebServerData> data, const WebServerError* error) {
                std::unique_lock lock(delivery->mutex);
                if (!delivery->returned) {
                    // Delivered while the read call is still running: taken up below.
                    delivery->data = std::move(data);
                    if (error) delivery->error = *error;
                    delivery->completed = true;
                    return;
                }
                lock.unlock();
                std::optional<WebServerError> failure;
                if (error) failure = *error;
                asio::post(self->_io->context, [self, data = std::move(data), failure]() mutable {
                    if (self->_ended) return;
                    if (self->_didReadBodyPiece(std::move(data), failure ? &*failure : nullptr) == Step::Continue) {
                        self->_writeBody();
                    }
                });
            });
        std::optional<WebServerData> data;
        std::optional<WebServerError> error;
        {
            std::lock_guard lock(delivery->mutex);
            delivery->returned = true;
            if (!delivery->completed) return;  // the completion continues later
            data = std::move(delivery->data);
            error = std::move(delivery->error);
        }
        if (_didReadBodyPiece(std::move(data), error ? &*error : nullptr) != Step::Continue) return;
    }
    // Give the other connections of this thread a turn.
    auto self = shared_from_this();
    asio::post(_io->context, [self] {
        if (!self->_ended) self->_writeBody();
    });
}

WebServerConnection::Step WebServerConnection::_didReadBodyPiece(std::optional<WebServerData> data,
                                                                 const WebServerError* error) {
    if (!data) {
        WEBSERVER_LOG_ERROR("Failed reading response body for socket %i: %s", _socket.get(),
                            error ? error->description().c_str() : "");
        if (!_unsentHead.empty()) {
            // Nothing has gone out yet, so the client can still be told.
            _unsentHead.clear();
            _abortWithStatus(500);
        } else {
            _finishWritingBody(false);
        }
        return Step::Finished;
    }
    const bool chunked = _response->usesChunkedTransferEncoding();
    _pendingPrefix = std::move(_unsentHead);
    _unsentHead.clear();
    _pendingOffset = 0;
    if (data->empty()) {
        _pendingBody.clear();
        _pendingSuffix = chunked ? "0\r\n\r\n" : "";
        _send(&WebServerConnection::_afterLastChunkSent);
        return Step::Finished;
    }
    if (chunked) {
        char size[24];
        std::snprintf(size, sizeof(size), "%zx\r\n", data->size());
        _pendingPrefix += size;
        _pendingSuffix = "\r\n";
    } else {
        _pendingSuffix.clear();
    }
    _pendingBody = std::move(*data);
    switch (_sendPending()) {
    case SendResult::Done:
        return Step::Continue;
    case SendResult::WouldBlock:
        _afterSend = &WebServerConnection::_writeBody;
        _wait(true, &WebServerConnection::_resumeSend);
        return Step::Pending;
    case SendResult::Failed:
        _finishWritingBody(false);
        return Step::Finished;
    }
    return Step::Finished;
}

void WebServerConnection::_afterLastChunkSent() { _finishWritingBody(true); }

void WebServerConnection::_finishWritingBody(bool success) {
    if (_responseOpened) {
        _responseOpened = false;
        _response->performClose();
    }
    if (!success) return _end();
    if (_requestRead) {
        // The whole request was read: unless the client has already sent
        // more, closing now cannot reset the answer on its way, so the wait
        // for its side to close is spared.
        ssize_t result;
        do {
            result = ::recv(_socket.get(), ReadBuffer(), kBodyReadSize, MSG_DONTWAIT);
        } while (result < 0 && errno == EINTR);
        if (result == 0 || (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return _end();
        if (result > 0) _lingered = static_cast<std::size_t>(result);
    }
    _linger();
}

void WebServerConnection::_abortWithStatus(int statusCode) {
    _waitingForHead = false;
    if (_responseOpened) {
        _responseOpened = false;
        _response->performClose();
    }
    _phase = Phase::Writing;
    abortRequest(_request, statusCode);
}

void WebServerConnection::_afterAbort() { _linger(); }

// --- The end ------------------------------------------------------------------------------

void WebServerConnection::_linger() {
    // Half-close and read what the client still sends, so that closing with
    // unread bytes does not reset the connection and destroy the answer on
    // its way (RFC 9112 section 9.6).
    _phase = Phase::Lingering;
    _deadline = std::chrono::steady_clock::now() + _limits.lingerTimeout;
    ::shutdown(_socket.get(), SHUT_WR);
    _continueLinger();
}

void WebServerConnection::_continueLinger() {
    char* buffer = ReadBuffer();
    for (;;) {
        ssize_t result = ::recv(_socket.get(), buffer, kBodyReadSize, 0);
        if (result > 0) {
            _lingered += static_cast<std::size_t>(result);
            if (_lingered > _limits.lingerBytes) return _end();
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return _wait(false, &WebServerConnection::_continueLinger);
        }
        return _end();
    }
}

void WebServerConnection::_end() {
    if (_ended) return;
    _ended = true;
    _phase = Phase::Ended;
    _waitingForHead = false;
    ++_timerGeneration;
    _io->timer.cancel();
    if (_responseOpened) {
        _responseOpened = false;
        _response->performClose();
    }
    if (_io->descriptor.is_open()) _io->descriptor.release();
    const int socket = _socket.get();
    if (_socket.close() != 0) {
        WEBSERVER_LOG_ERROR("Failed closing socket %i for connection: %s (%i)", socket, std::strerror(errno), errno);
    }
    if (_opened) close();
    _core->didEndConnection(*this);
}
