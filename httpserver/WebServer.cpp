#include "httpserver/WebServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "httpserver/WebServerConnection.h"
#include "httpserver/WebServerCore.h"
#include "httpserver/WebServerDataResponse.h"
#include "httpserver/WebServerFileResponse.h"
#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerHTMLEscape.h"
#include "httpserver/WebServerIOPool.h"
#include "httpserver/WebServerLog.h"
#include "platform/core/Digest.h"
#include "platform/core/Regex.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/NATPortMapping.h"
#include "platform/net/NetService.h"
#include "platform/net/URLAuthority.h"
#include "platform/core/Text.h"

namespace {

constexpr const char* kClassName = "WebServer";
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr std::chrono::milliseconds kRoomRetryFirst{5};  // doubled up to kAcceptBackoff while none gives way
constexpr int kAcceptBatch = 16;  // connections one thread accepts per readiness event, leaving some to the others

std::optional<std::int64_t> IntegerOption(const WebServerOptions& options, const char* key) {
    auto entry = options.find(key);
    if (entry == options.end()) return std::nullopt;
    if (auto value = std::get_if<std::int64_t>(&entry->second)) return *value;
    if (auto value = std::get_if<double>(&entry->second)) return static_cast<std::int64_t>(*value);
    if (auto value = std::get_if<bool>(&entry->second)) return *value ? 1 : 0;
    return std::nullopt;
}

std::optional<double> DoubleOption(const WebServerOptions& options, const char* key) {
    auto entry = options.find(key);
    if (entry == options.end()) return std::nullopt;
    if (auto value = std::get_if<double>(&entry->second)) return *value;
    if (auto value = std::get_if<std::int64_t>(&entry->second)) return static_cast<double>(*value);
    return std::nullopt;
}

std::optional<bool> BoolOption(const WebServerOptions& options, const char* key) {
    auto entry = options.find(key);
    if (entry == options.end()) return std::nullopt;
    if (auto value = std::get_if<bool>(&entry->second)) return *value;
    if (auto value = std::get_if<std::int64_t>(&entry->second)) return *value != 0;
    return std::nullopt;
}

const std::string* StringOption(const WebServerOptions& options, const char* key) {
    auto entry = options.find(key);
    if (entry == options.end()) return nullptr;
    return std::get_if<std::string>(&entry->second);
}

// ASCII case folding, as header names and fixed paths are compared.
using platform::EqualsIgnoringCase;

// The port, and the announcement name only when one is given.
WebServerOptions OptionsWithPort(std::uint16_t port, const std::optional<std::string>& bonjourName) {
    WebServerOptions options;
    options[kWebServerOption_Port] = static_cast<std::int64_t>(port);
    if (bonjourName) options[kWebServerOption_BonjourName] = *bonjourName;
    return options;
}

WebServerAsyncProcessBlock WrapProcessBlock(WebServerProcessBlock block) {
    return [block = std::move(block)](std::shared_ptr<WebServerRequest> request, WebServerCompletionBlock completion) {
        completion(block(std::move(request)));
    };
}

void LogV(int level, const char* format, va_list arguments) {
    if (WebServerGetLogLevel() <= level) WebServerWriteLogMessageV(level, format, arguments);
}

// The served file for a request path below the base path, or nullopt when the
// path could leave the directory: a ".." segment, a NUL byte, or a symbolic
// link on the way that leads elsewhere.
std::optional<std::string> ResolvedPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string text = resolved;
    std::free(resolved);
    return text;
}

// knownRoot: the directory's resolved path when it was known beforehand.
std::optional<std::string> ContainedPath(const std::string& directoryPath, const std::optional<std::string>& knownRoot,
                                         std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    std::string path = directoryPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!relative.empty()) path += "/" + std::string(relative);

    std::optional<std::string> resolvedRoot = knownRoot ? knownRoot : ResolvedPath(directoryPath);
    if (!resolvedRoot) return std::nullopt;
    const std::string& root = *resolvedRoot;
    // The final component is looked at without following it (a link there is
    // not served); every folder on the way must resolve inside the root.
    if (!relative.empty() && relative != "/" && relative.find('/') == std::string_view::npos) {
        return path;  // a name directly inside the folder: no folder on the way
    }
    std::string parent = path;
    std::size_t slash = parent.rfind('/');
    parent = slash == 0 ? "/" : parent.substr(0, slash);
    std::optional<std::string> resolvedParent = ResolvedPath(parent);
    if (!resolvedParent) return std::nullopt;
    const std::string& parentText = *resolvedParent;
    const bool inside = parentText == root || root == "/" ||
                        (parentText.size() > root.size() && parentText.compare(0, root.size(), root) == 0 &&
                         parentText[root.size()] == '/');
    if (!inside && !(relative.empty() || relative == "/")) return std::nullopt;
    if (relative.empty() || relative == "/") return root;
    return path;
}

// The HTML listing of a folder; none when it cannot be read.
std::shared_ptr<WebServerResponse> DirectoryListing(const std::string& path);

// A GET of a regular file with byte ranges allowed (RFC 9110 section 14): the
// range when "If-Range" (13.1.5), if sent, still names the file, otherwise the
// whole file. A range that lies wholly past the end, and any range of an empty
// file, is answered 416 with "Content-Range: bytes */size" (15.5.17): the file
// is there, the range is not. No response when the path is no regular file.
std::shared_ptr<WebServerResponse> RangedFileResponse(const std::string& path, const WebServerRequest& request,
                                                      bool isAttachment) {
    auto whole = WebServerFileResponse::responseWithFile(path, isAttachment);
    if (!whole) return nullptr;
    whole->setValue(std::string("bytes"), "Accept-Ranges");
    if (!request.hasByteRange()) return whole;
    const auto& headers = request.headers();
    if (auto ifRange = headers.find("If-Range");
        ifRange != headers.end() &&
        !WebServerIfRangeMatches(ifRange->second, whole->eTag(), whole->lastModifiedDate())) {
        return whole;
    }
    if (auto partial = WebServerFileResponse::responseWithFile(path, request.byteRange(), isAttachment)) {
        partial->setValue(std::string("bytes"), "Accept-Ranges");
        return partial;
    }
    auto refused = WebServerResponse::responseWithStatusCode(416);
    refused->setValue("bytes */" + std::to_string(whole->contentLength()), "Content-Range");
    refused->setValue(std::string("bytes"), "Accept-Ranges");
    return refused;
}

// The request URL with "/" added to its path, keeping its query: where a
// folder asked for without its slash is found (its listing's relative links
// resolve against the folder only then, RFC 3986 section 5.2).
std::string URLWithTrailingSlash(const std::string& url) {
    std::size_t end = url.find_first_of("?#");
    if (end == std::string::npos) end = url.size();
    return url.substr(0, end) + "/" + url.substr(end);
}

}  // namespace

// --- Listening sources ------------------------------------------------------------------

// One thread's wait on a listening socket. The socket is registered, with
// EPOLLEXCLUSIVE, in a small epoll instance of this source, and that instance
// is what the thread's event loop waits on: a new connection then wakes one
// thread instead of all of them.
struct WebServer::ListeningSource {
    ListeningSource(asio::io_context& loop, platform::FileDescriptor epoll, int socket, bool ipv6)
        : context(loop), descriptor(context), timer(context), isIPv6(ipv6), fd(socket) {
        descriptor.assign(epoll.get());
        epollFd = epoll.release();  // the stream descriptor owns it from here
    }
    asio::io_context& context;                  // its one thread runs every step below
    asio::posix::stream_descriptor descriptor;  // the epoll instance
    asio::steady_timer timer;  // the pause after EMFILE and the like, or while a connection waits for room
    bool isIPv6;
    int fd;                  // the listening socket, shared by the sources; closed by the server
    int epollFd = -1;        // this source's own
    bool cancelled = false;  // touched on the context's thread only
    // An accepted connection waiting for room at the connection limit (no
    // connection could give way yet); accepting pauses meanwhile, leaving
    // later clients in the backlog. Touched on the context's thread only.
    platform::FileDescriptor heldSocket;
    WebServerData heldLocalAddress;
    WebServerData heldRemoteAddress;
    std::chrono::milliseconds roomRetry{0};
    bool wakeRequested = false;  // asked of the server's core once a connection starts or ends
};

// Service announcement and port mapping, with what they reported.
struct WebServer::Announcement {
    std::unique_ptr<platform::NetService> registrationService;
    std::unique_ptr<platform::NetService> resolutionService;
    std::unique_ptr<platform::NATPortMapping> dnsService;
    mutable std::mutex mutex;  // guards dnsAddress and dnsPort, read from any thread
    std::string dnsAddress;
    std::uint16_t dnsPort = 0;
};

// --- Life ---------------------------------------------------------------------------------

WebServer::WebServer() : _core(std::make_shared<WebServerCore>(*this)) {}

WebServer::~WebServer() {
    // From here on no queued notice or callback is handed this server.
    _core->detach();
    stop();
    // Connections still served hold the core and what they serve, never the
    // server; shut them down so that they end at their next step.
    for (auto& connection : _core->openConnections()) connection->terminate();
}

WebServerDelegate* WebServer::delegate() const { return _core->delegate(); }

void WebServer::setDelegate(WebServerDelegate* delegate) { _core->setDelegate(delegate); }

// --- Handlers -----------------------------------------------------------------------------

void WebServer::addHandlerWithMatchBlock(WebServerMatchBlock matchBlock, WebServerProcessBlock processBlock) {
    addHandlerWithMatchBlock(std::move(matchBlock), WrapProcessBlock(std::move(processBlock)));
}

void WebServer::addHandlerWithMatchBlock(WebServerMatchBlock matchBlock, WebServerAsyncProcessBlock processBlock) {
    _handlers.insert(_handlers.begin(),
                     std::make_shared<WebServerHandler>(std::move(matchBlock), std::move(processBlock)));
}

void WebServer::addDefaultHandlerForMethod(const std::string& method, WebServerRequestFactory requestClass,
                                           WebServerProcessBlock processBlock) {
    addDefaultHandlerForMethod(method, std::move(requestClass), WrapProcessBlock(std::move(processBlock)));
}

void WebServer::addDefaultHandlerForMethod(const std::string& method, WebServerRequestFactory requestClass,
                                           WebServerAsyncProcessBlock processBlock) {
    if (!requestClass) return;
    addHandlerWithMatchBlock(
        [method, requestClass](const std::string& requestMethod, const std::string& url,
                               const WebServerHeaders& headers, const std::string& path,
                               const std::optional<WebServerQuery>& query) -> std::shared_ptr<WebServerRequest> {
            if (requestMethod != method) return nullptr;
            return requestClass(requestMethod, url, headers, path, query);
        },
        std::move(processBlock));
}

void WebServer::addHandlerForMethod(const std::string& method, const std::string& path,
                                    WebServerRequestFactory requestClass, WebServerProcessBlock processBlock) {
    addHandlerForMethod(method, path, std::move(requestClass), WrapProcessBlock(std::move(processBlock)));
}

void WebServer::addHandlerForMethod(const std::string& method, const std::string& path,
                                    WebServerRequestFactory requestClass, WebServerAsyncProcessBlock processBlock) {
    if (path.empty() || path.front() != '/' || !requestClass) return;
    addHandlerWithMatchBlock(
        [method, path, requestClass](const std::string& requestMethod, const std::string& url,
                                     const WebServerHeaders& headers, const std::string& requestPath,
                                     const std::optional<WebServerQuery>& query) -> std::shared_ptr<WebServerRequest> {
            if (requestMethod != method || !EqualsIgnoringCase(requestPath, path)) return nullptr;
            return requestClass(requestMethod, url, headers, requestPath, query);
        },
        std::move(processBlock));
}

void WebServer::addHandlerForMethodPathRegex(const std::string& method, const std::string& regex,
                                             WebServerRequestFactory requestClass, WebServerProcessBlock processBlock) {
    addHandlerForMethodPathRegex(method, regex, std::move(requestClass), WrapProcessBlock(std::move(processBlock)));
}

void WebServer::addHandlerForMethodPathRegex(const std::string& method, const std::string& regex,
                                             WebServerRequestFactory requestClass,
                                             WebServerAsyncProcessBlock processBlock) {
    auto compiled = platform::Regex::compile(regex, platform::Regex::CaseInsensitive);
    if (!compiled || !requestClass) return;
    auto pattern = std::make_shared<platform::Regex>(std::move(*compiled));
    addHandlerWithMatchBlock(
        [method, pattern, requestClass](
            const std::string& requestMethod, const std::string& url, const WebServerHeaders& headers,
            const std::string& path, const std::optional<WebServerQuery>& query) -> std::shared_ptr<WebServerRequest> {
            if (requestMethod != method) return nullptr;
            auto matches = pattern->searchAll(path);
            if (matches.empty()) return nullptr;
            std::vector<std::string> captures;
            for (const auto& match : matches) {
                for (std::size_t group = 1; group < match.size(); ++group) {
                    if (match[group]) captures.push_back(*match[group]);
                }
            }
            auto request = requestClass(requestMethod, url, headers, path, query);
            if (request) request->setAttribute(captures, kWebServerRequestAttribute_RegexCaptures);
            return request;
        },
        std::move(processBlock));
}

void WebServer::addGETHandlerForPath(const std::string& path, WebServerData staticData, const std::string& contentType,
                                     std::uint64_t cacheAge) {
    auto data = std::make_shared<const WebServerData>(std::move(staticData));
    addHandlerForMethod("GET", path, &WebServerRequest::create,
                        WebServerProcessBlock([data, contentType, cacheAge](std::shared_ptr<WebServerRequest>) {
                            auto response = WebServerDataResponse::responseWithData(*data, contentType);
                            response->setCacheControlMaxAge(cacheAge);
                            return std::shared_ptr<WebServerResponse>(response);
                        }));
}

void WebServer::addGETHandlerForPath(const std::string& path, const std::string& filePath, bool isAttachment,
                                     std::uint64_t cacheAge, bool allowRangeRequests) {
    addHandlerForMethod(
        "GET", path, &WebServerRequest::create,
        WebServerProcessBlock([filePath, isAttachment, cacheAge, allowRangeRequests](
                                  std::shared_ptr<WebServerRequest> request) -> std::shared_ptr<WebServerResponse> {
            std::shared_ptr<WebServerResponse> response =
                allowRangeRequests ? RangedFileResponse(filePath, *request, isAttachment)
                                   : WebServerFileResponse::responseWithFile(filePath, isAttachment);
            if (response) response->setCacheControlMaxAge(cacheAge);
            return response;
        }));
}

void WebServer::addGETHandlerForBasePath(const std::string& basePath, const std::string& directoryPath,
                                         const std::optional<std::string>& indexFilename, std::uint64_t cacheAge,
                                         bool allowRangeRequests) {
    if (basePath.empty() || basePath.front() != '/' || basePath.back() != '/') return;
    addHandlerWithMatchBlock(
        [basePath](const std::string& method, const std::string& url, const WebServerHeaders& headers,
                   const std::string& path,
                   const std::optional<WebServerQuery>& query) -> std::shared_ptr<WebServerRequest> {
            if (method != "GET" || path.compare(0, basePath.size(), basePath) != 0) return nullptr;
            return WebServerRequest::create(method, url, headers, path, query);
        },
        // The block holds no reference to the server: connections may still
        // run it after the server is gone.
        WebServerProcessBlock(
            [basePath, directoryPath, indexFilename, cacheAge, allowRangeRequests, root = ResolvedPath(directoryPath)](
                std::shared_ptr<WebServerRequest> request) -> std::shared_ptr<WebServerResponse> {
                auto filePath =
                    ContainedPath(directoryPath, root, std::string_view(request->path()).substr(basePath.size()));
                if (!filePath) return WebServerResponse::responseWithStatusCode(404);
                struct stat info;
                if (::lstat(filePath->c_str(), &info) != 0) return WebServerResponse::responseWithStatusCode(404);
                std::shared_ptr<WebServerResponse> response;
                if (S_ISDIR(info.st_mode)) {
                    if (request->path().back() != '/') {
                        return WebServerResponse::responseWithRedirect(URLWithTrailingSlash(request->URL()), true);
                    }
                    if (indexFilename) {
                        const std::string indexPath = *filePath + "/" + *indexFilename;
                        struct stat indexInfo;
                        if (::lstat(indexPath.c_str(), &indexInfo) == 0 && S_ISREG(indexInfo.st_mode)) {
                            auto file = WebServerFileResponse::responseWithFile(indexPath);
                            if (file) return file;
                            return WebServerResponse::responseWithStatusCode(404);
                        }
                    }
                    response = DirectoryListing(*filePath);
                } else if (S_ISREG(info.st_mode)) {
                    response = allowRangeRequests ? RangedFileResponse(*filePath, *request, false)
                                                  : WebServerFileResponse::responseWithFile(*filePath);
                }
                if (!response) return WebServerResponse::responseWithStatusCode(404);
                response->setCacheControlMaxAge(cacheAge);
                return response;
            }));
}

void WebServer::removeAllHandlers() { _handlers.clear(); }

std::shared_ptr<WebServerResponse> WebServer::_responseWithContentsOfDirectory(const std::string& path) {
    return DirectoryListing(path);
}

namespace {

std::shared_ptr<WebServerResponse> DirectoryListing(const std::string& path) {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return nullptr;
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n<ul>\n";
    while (struct dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.') continue;
        struct stat info;
        if (::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The href is percent-escaped for the URL, the text HTML-escaped, so a
        // file name can never become markup.
        if (S_ISREG(info.st_mode)) {
            html += "<li><a href=\"" + WebServerPercentEscapeString(name) + "\">" + WebServerEscapeHTML(name) +
                    "</a></li>\n";
        } else if (S_ISDIR(info.st_mode)) {
            html += "<li><a href=\"" + WebServerPercentEscapeString(name) + "/\">" + WebServerEscapeHTML(name) +
                    "/</a></li>\n";
        }
    }
    ::closedir(directory);
    html += "</ul>\n</body></html>\n";
    // Names that are not UTF-8 make no HTML page; answer with the bytes as they are.
    if (auto response = WebServerDataResponse::responseWithHTML(html)) return response;
    return WebServerDataResponse::responseWithData(html, "text/html");
}

}  // namespace

// --- Listening ----------------------------------------------------------------------------

platform::FileDescriptor WebServer::_createListeningSocket(bool useIPv6, const void* localAddress, unsigned length,
                                                           int maxPendingConnections, WebServerError* error) {
    const char* family = useIPv6 ? "IPv6" : "IPv4";
    platform::FileDescriptor listening(
        ::socket(useIPv6 ? PF_INET6 : PF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!listening) {
        int number = errno;
        WebServerSetError(error, WebServerError::posix(number));
        WEBSERVER_LOG_ERROR("Failed creating %s listening socket: %s (%i)", family, std::strerror(number), number);
        errno = number;
        return {};
    }
    const int listeningSocket = listening.get();
    int yes = 1;
    ::setsockopt(listeningSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Linux lets an IPv6 socket take IPv4 too unless told otherwise, and the
    // IPv4 socket of the same port would then fail to bind.
    if (useIPv6) ::setsockopt(listeningSocket, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
    if (::bind(listeningSocket, static_cast<const sockaddr*>(localAddress), length) != 0) {
        int number = errno;
        WebServerSetError(error, WebServerError::posix(number));
        WEBSERVER_LOG_ERROR("Failed binding %s listening socket: %s (%i)", family, std::strerror(number), number);
        listening.reset();
        errno = number;  // for the caller, which tells a missing address family from other failures
        return {};
    }
    if (::listen(listeningSocket, maxPendingConnections) != 0) {
        int number = errno;
        WebServerSetError(error, WebServerError::posix(number));
        WEBSERVER_LOG_ERROR("Failed starting %s listening socket: %s (%i)", family, std::strerror(number), number);
        listening.reset();
        errno = number;  // for the caller, which tells a missing address family from other failures
        return {};
    }
    return listening;
}

std::vector<std::shared_ptr<WebServer::ListeningSource>> WebServer::_createDispatchSourceWithListeningSocket(
    int listeningSocket, bool isIPv6) {
    auto& pool = WebServerIOPool::shared();
    std::vector<std::shared_ptr<ListeningSource>> sources;
    for (std::size_t index = 0; index < pool.size(); ++index) {
        platform::FileDescriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll) break;
        struct epoll_event event {};
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listeningSocket, &event) != 0) {
            event.events = EPOLLIN;  // kernels before 4.5
            if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listeningSocket, &event) != 0) break;
        }
        _sourceGroup.enter();
        sources.push_back(
            std::make_shared<ListeningSource>(pool.contextAt(index), std::move(epoll), listeningSocket, isIPv6));
    }
    return sources;
}

// Readiness is reported on changes only, so the pending connections are
// accepted until none is left before the next wait; a full batch yields the
// thread and goes on right after.
void WebServer::_acceptConnections(const std::shared_ptr<ListeningSource>& source) {
    source->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                  [this, source](const asio::error_code& waitError) {
                                      if (!source->cancelled && !waitError) _acceptPendingConnections(source);
                                  });
}

void WebServer::_acceptPendingConnections(const std::shared_ptr<ListeningSource>& source) {
    const char* family = source->isIPv6 ? "IPv6" : "IPv4";
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
        if (accepted > 0) {
            // Whether another connection waits is asked of this thread's own
            // epoll instance: an accept that finds none still takes the
            // listening socket's lock, which every accepting thread contends for.
            struct epoll_event event;
            if (::epoll_wait(source->epollFd, &event, 1, 0) <= 0) return _acceptConnections(source);
        }
        sockaddr_storage remote{};
        socklen_t remoteLength = 128;
        platform::FileDescriptor client(
            ::accept4(source->fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            int number = errno;
            if (number == EINTR || number == ECONNABORTED) continue;
            if (number == EAGAIN || number == EWOULDBLOCK) {
                // Let the epoll instance look again: it reports readiness
                // once more when a connection came meanwhile, and otherwise
                // forgets the old one, so that the next one is noticed.
                struct epoll_event event;
                if (::epoll_wait(source->epollFd, &event, 1, 0) > 0) continue;
                return _acceptConnections(source);
            }
            WEBSERVER_LOG_ERROR("Failed accepting %s socket: %s (%i)", family, std::strerror(number), number);
            if (number == EMFILE || number == ENFILE || number == ENOBUFS || number == ENOMEM) {
                // Out of descriptors or memory: the pending connection
                // stays readable, so pause instead of spinning on it.
                source->timer.expires_after(kAcceptBackoff);
                source->timer.async_wait([this, source](const asio::error_code& timerError) {
                    if (!timerError && !source->cancelled) _acceptPendingConnections(source);
                });
                return;
            }
            return _acceptConnections(source);
        }
        const int socket = client.get();
        sockaddr_storage local{};
        socklen_t localLength = sizeof(local);
        WebServerData localData;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
            localData.assign(reinterpret_cast<const char*>(&local), localLength);
        }
        WebServerData remoteData(reinterpret_cast<const char*>(&remote),
                                 std::min<socklen_t>(remoteLength, sizeof(remote)));
        const bool started = _startConnection(client, localData, remoteData);
        // The connection's own code (a factory or its open hook) may have
        // stopped or destroyed the server meanwhile.
        if (source->cancelled) return;
        if (!started) {
            source->heldSocket = std::move(client);
            source->heldLocalAddress = std::move(localData);
            source->heldRemoteAddress = std::move(remoteData);
            source->roomRetry = kRoomRetryFirst;
            WEBSERVER_LOG_DEBUG("Holding %s connection: %zu connections open", family, activeConnectionCount());
            return _awaitRoom(source);
        }
    }
    asio::post(source->context, [this, source] {
        if (!source->cancelled) _acceptPendingConnections(source);
    });
}

bool WebServer::_startConnection(platform::FileDescriptor& client, WebServerData& localAddress,
                                 WebServerData& remoteAddress) {
    if (!_core->makeRoomForConnection()) return false;
    // Writes use MSG_NOSIGNAL: Linux has no socket option against
    // SIGPIPE, so a peer that went away never raises it.
    const int socket = client.get();
    auto connection =
        _connectionClass
            ? _connectionClass(*this, std::move(localAddress), std::move(remoteAddress), socket)
            : std::make_shared<WebServerConnection>(*this, std::move(localAddress), std::move(remoteAddress), socket);
    if (!connection) {
        _core->releaseReservation();
        client.reset();  // none was made: the socket is still ours, and closes here
        return true;
    }
    client.release();  // the connection owns it now
    connection->start();
    return true;
}

// The connection limit is reached and no connection can give way now (all
// are working, or the idle ones are accepted but not started yet): the held
// newcomer asks again when a connection next starts or ends, and now and then
// meanwhile, instead of being closed unanswered.
void WebServer::_awaitRoom(const std::shared_ptr<ListeningSource>& source) {
    if (!source->wakeRequested) {
        source->wakeRequested = true;
        std::weak_ptr<ListeningSource> weak = source;
        _core->wakeWhenRoomMayBeMade([weak] {
            auto held = weak.lock();
            if (!held) return;
            asio::post(held->context, [held] {
                held->wakeRequested = false;
                if (!held->cancelled && held->heldSocket) held->timer.cancel();
            });
        });
    }
    source->timer.expires_after(source->roomRetry);
    source->roomRetry = std::min(source->roomRetry * 2, kAcceptBackoff);
    // Cancelled by the wake-up, or by the server stopping (which sets cancelled first).
    source->timer.async_wait([this, source](const asio::error_code&) {
        if (source->cancelled || !source->heldSocket) return;
        const bool started = _startConnection(source->heldSocket, source->heldLocalAddress, source->heldRemoteAddress);
        if (source->cancelled) return;
        if (!started) return _awaitRoom(source);
        _acceptPendingConnections(source);
    });
}

void WebServer::setConnectionLimits(const WebServerConnectionLimits& limits) { _core->setLimits(limits); }

WebServerConnectionLimits WebServer::connectionLimits() const { return _core->limits(); }

std::size_t WebServer::activeConnectionCount() const { return _core->activeConnectionCount(); }

// --- Start and stop -------------------------------------------------------------------

bool WebServer::start() { return startWithPort(8080, std::string()); }

bool WebServer::startWithPort(std::uint16_t port, const std::optional<std::string>& bonjourName) {
    return startWithOptions(OptionsWithPort(port, bonjourName), nullptr);
}

bool WebServer::startWithOptions(const WebServerOptions& options, WebServerError* error) {
    if (_options) return false;
    _options = options;
    if (!_start(error)) {
        _options.reset();
        return false;
    }
    return true;
}

bool WebServer::isRunning() const { return _options.has_value(); }

void WebServer::stop() {
    if (!_options) return;
    if (!_source4.empty() || !_source6.empty()) _stop();
    _options.reset();
}

bool WebServer::_start(WebServerError* error) {
    const WebServerOptions& options = *_options;
    const std::int64_t requestedPort = IntegerOption(options, kWebServerOption_Port).value_or(0);
    if (requestedPort < 0 || requestedPort > 65535) {
        WebServerSetError(error, WebServerError::posix(EINVAL));
        return false;
    }
    std::uint16_t port = static_cast<std::uint16_t>(requestedPort);
    const bool bindToLocalhost = BoolOption(options, kWebServerOption_BindToLocalhost).value_or(false);
    const int maxPending = static_cast<int>(std::clamp<std::int64_t>(
        IntegerOption(options, kWebServerOption_MaxPendingConnections).value_or(16), 1, INT_MAX));

    sockaddr_in address4{};
    address4.sin_family = AF_INET;
    address4.sin_port = htons(port);
    address4.sin_addr.s_addr = htonl(bindToLocalhost ? INADDR_LOOPBACK : INADDR_ANY);
    platform::FileDescriptor socket4 = _createListeningSocket(false, &address4, sizeof(address4), maxPending, error);
    // A kernel without IPv4 (or without IPv6, below) leaves the other family
    // to serve alone; any other failure stops the start.
    const auto familyMissing = [] { return errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL; };
    if (!socket4 && !familyMissing()) return false;
    if (port == 0 && socket4) {
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        if (::getsockname(socket4.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            port = ntohs(bound.sin_port);
        } else {
            WEBSERVER_LOG_ERROR("Failed retrieving socket address: %s (%i)", std::strerror(errno), errno);
        }
    }
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(port);
    address6.sin6_addr = bindToLocalhost ? in6addr_loopback : in6addr_any;
    platform::FileDescriptor socket6 = _createListeningSocket(true, &address6, sizeof(address6), maxPending, error);
    if (!socket6 && (!socket4 || !familyMissing())) return false;
    if (socket6 && port == 0) {
        sockaddr_in6 bound{};
        socklen_t length = sizeof(bound);
        if (::getsockname(socket6.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0)
            port = ntohs(bound.sin6_port);
    }

    const std::string* serverName = StringOption(options, kWebServerOption_ServerName);
    _serverName = serverName ? *serverName : kClassName;
    const std::string* method = StringOption(options, kWebServerOption_AuthenticationMethod);
    if (method &&
        (*method == kWebServerAuthenticationMethod_Basic || *method == kWebServerAuthenticationMethod_DigestAccess)) {
        const std::string* realm = StringOption(options, kWebServerOption_AuthenticationRealm);
        _authenticationRealm = realm ? *realm : _serverName;
        std::map<std::string, std::string> accounts;
        auto entry = options.find(kWebServerOption_AuthenticationAccounts);
        if (entry != options.end()) {
            if (auto table = std::get_if<std::map<std::string, std::string>>(&entry->second)) accounts = *table;
        }
        for (const auto& [user, password] : accounts) {
            if (*method == kWebServerAuthenticationMethod_Basic) {
                _authenticationBasicAccounts[user] = platform::Base64Encode(user + ":" + password);
            } else {
                _authenticationDigestAccounts[user] =
                    WebServerMD5HexDigestOfString(user + ":" + _authenticationRealm + ":" + password);
            }
        }
    }
    auto connectionClass = options.find(kWebServerOption_ConnectionClass);
    _connectionClass = nullptr;
    if (connectionClass != options.end()) {
        if (auto factory = std::get_if<WebServerConnectionFactory>(&connectionClass->second))
            _connectionClass = *factory;
    }
    _mapHEADToGET = BoolOption(options, kWebServerOption_AutomaticallyMapHEADToGET).value_or(true);
    const double disconnectDelay =
        DoubleOption(options, kWebServerOption_ConnectedStateCoalescingInterval).value_or(1.0);
    _dispatchQueuePriority = IntegerOption(options, kWebServerOption_DispatchQueuePriority).value_or(0);

    auto snapshot = std::make_shared<WebServerSnapshot>();
    snapshot->handlers = _handlers;
    snapshot->serverName = _serverName;
    snapshot->authenticationRealm = _authenticationRealm;
    snapshot->authenticationBasicAccounts = _authenticationBasicAccounts;
    snapshot->authenticationDigestAccounts = _authenticationDigestAccounts;
    snapshot->mapHEADToGET = _mapHEADToGET;
    _snapshot = std::move(snapshot);

    if (socket4) _source4 = _createDispatchSourceWithListeningSocket(socket4.get(), false);
    if (socket6) _source6 = _createDispatchSourceWithListeningSocket(socket6.get(), true);
    if ((socket4 && _source4.empty()) || (socket6 && _source6.empty())) {
        const int number = errno;
        WEBSERVER_LOG_ERROR("Failed starting listening sources: %s (%i)", std::strerror(number), number);
        WebServerSetError(error, WebServerError::posix(number));
        for (auto* family : {&_source4, &_source6}) {
            for (const auto& source : *family) {
                asio::error_code ignored;
                source->descriptor.close(ignored);
                _sourceGroup.leave();
            }
            family->clear();
        }
        return false;  // the listening sockets close here
    }
    _socket4 = std::move(socket4);
    _socket6 = std::move(socket6);
    _port = port;
    _bindToLocalhost = bindToLocalhost;
    _core->setAccepting(true, disconnectDelay);
    _announcement = std::make_unique<Announcement>();

    // The announcement's callbacks come on the main queue, and may have been
    // queued just before the server went away.
    std::weak_ptr<WebServerCore> weakCore = _core;
    auto withServer = [weakCore](const std::function<void(WebServer&)>& work) {
        if (auto core = weakCore.lock()) core->withServer(work);
    };
    if (const std::string* bonjourName = StringOption(options, kWebServerOption_BonjourName)) {
        const std::string* bonjourType = StringOption(options, kWebServerOption_BonjourType);
        const std::string type = bonjourType ? *bonjourType : "_http._tcp";
        const std::string name = bonjourName->empty() ? _serverName : *bonjourName;
        _announcement->registrationService = platform::NetService::create("local.", type, name, port);
        if (_announcement->registrationService) {
            _announcement->registrationService->registerService(
                platform::DispatchQueue::main(), [withServer](std::optional<platform::NetService::Error> failure) {
                    withServer([&](WebServer& server) { server._didRegisterService(failure); });
                });
            _announcement->resolutionService = platform::NetService::create("local.", type, name, port);
            if (!_announcement->resolutionService) {
                WEBSERVER_LOG_ERROR("Failed creating CFNetService for resolution");
            }
        } else {
            WEBSERVER_LOG_ERROR("Failed creating CFNetService for registration");
        }
    }

    if (BoolOption(options, kWebServerOption_RequestNATPortMapping).value_or(false)) {
        int status = 0;
        _announcement->dnsService = platform::NATPortMapping::create(
            port, port, 0, platform::DispatchQueue::main(),
            [withServer](const platform::NATPortMapping::Reply& reply) {
                withServer([&](WebServer& server) { server._didUpdatePortMapping(reply); });
            },
            &status);
        if (!_announcement->dnsService) WEBSERVER_LOG_ERROR("Failed creating NAT port mapping (%i)", status);
    }

    for (const auto& source : _source4) {
        asio::post(source->context, [this, source] { _acceptPendingConnections(source); });
    }
    for (const auto& source : _source6) {
        asio::post(source->context, [this, source] { _acceptPendingConnections(source); });
    }
    const std::string url = serverURL().value_or("");
    WEBSERVER_LOG_INFO("%s started on port %i and reachable at %s", kClassName, static_cast<int>(_port), url.c_str());
    if (_core->delegate()) {
        _core->notifyDelegate(
            [](WebServerDelegate& delegate, WebServer& server) { delegate.webServerDidStart(server); });
    }
    return true;
}

void WebServer::_stop() {
    // The callbacks of the announcement and the mapping stop with their objects.
    _announcement.reset();
    std::vector<std::shared_ptr<ListeningSource>> sources = _source6;
    sources.insert(sources.end(), _source4.begin(), _source4.end());
    // Called on a server thread (a handler or hook stopping or destroying the
    // server), that thread cannot run a task posted to it while it waits
    // below: its own sources are closed here, in place.
    asio::io_context* const ownContext = WebServerIOPool::currentContext();
    for (const auto& listening : sources) {
        auto closeSource = [this, listening] {
            listening->cancelled = true;
            listening->timer.cancel();
            listening->heldSocket.reset();
            listening->descriptor.cancel();
            asio::error_code ignored;
            listening->descriptor.close(ignored);
            _sourceGroup.leave();
        };
        if (&listening->context == ownContext) {
            closeSource();
        } else {
            asio::post(listening->context, std::move(closeSource));
        }
    }
    _sourceGroup.wait();
    // Every thread has stopped waiting on them: the sockets can close.
    for (auto* socket : {&_socket6, &_socket4}) {
        if (!socket->valid()) continue;
        const bool isIPv6 = socket == &_socket6;
        if (socket->close() != 0) {
            WEBSERVER_LOG_ERROR("Failed closing %s listening socket: %s (%i)", isIPv6 ? "IPv6" : "IPv4",
                                std::strerror(errno), errno);
        }
    }
    _core->setAccepting(false, 0);
    _source6.clear();
    _source4.clear();
    _port = 0;
    _bindToLocalhost = false;
    _serverName.clear();
    _authenticationRealm.clear();
    _authenticationBasicAccounts.clear();
    _authenticationDigestAccounts.clear();
    _core->serverDidStop();
    WEBSERVER_LOG_INFO("%s stopped", kClassName);
    if (_core->delegate()) {
        _core->notifyDelegate(
            [](WebServerDelegate& delegate, WebServer& server) { delegate.webServerDidStop(server); });
    }
}

// --- Connected and disconnected notices ------------------------------------------------

void WebServer::willStartConnection(WebServerConnection& connection) { _core->willStartConnection(connection); }

void WebServer::didEndConnection(WebServerConnection& connection) { _core->didEndConnection(connection); }

// --- Announcement and port mapping (main queue) -----------------------------------------

void WebServer::_didRegisterService(const std::optional<platform::NetService::Error>& failure) {
    if (!_announcement || !_announcement->resolutionService) return;
    if (failure) {
        WEBSERVER_LOG_ERROR("Bonjour registration error %i (domain %i)", failure->code, failure->domain);
        return;
    }
    WEBSERVER_LOG_VERBOSE("Bonjour registration complete for %s", kClassName);
    std::weak_ptr<WebServerCore> weakCore = _core;
    _announcement->resolutionService->resolve(
        5.0, platform::DispatchQueue::main(), [weakCore](std::optional<platform::NetService::Error> resolutionFailure) {
            auto core = weakCore.lock();
            if (!core) return;
            core->withServer([&](WebServer& server) { server._didResolveService(resolutionFailure); });
        });
}

void WebServer::_didResolveService(const std::optional<platform::NetService::Error>& failure) {
    if (failure) {
        if (failure->domain != platform::NetService::kNetServicesErrorDomain &&
            failure->code != platform::NetService::kTimeoutError) {
            WEBSERVER_LOG_ERROR("Bonjour resolution error %i (domain %i)", failure->code, failure->domain);
        }
        return;
    }
    const std::string url = bonjourServerURL().value_or("");
    WEBSERVER_LOG_INFO("%s now locally reachable at %s", kClassName, url.c_str());
    if (auto* delegate = _core->delegate()) delegate->webServerDidCompleteBonjourRegistration(*this);
}

void WebServer::_didUpdatePortMapping(const platform::NATPortMapping::Reply& reply) {
    if (!_announcement) return;
    {
        std::lock_guard lock(_announcement->mutex);
        if (reply.error == 0) {
            _announcement->dnsAddress = reply.externalAddress;
            _announcement->dnsPort = reply.externalPort;
        } else {
            _announcement->dnsAddress.clear();
            _announcement->dnsPort = 0;
        }
    }
    if (reply.error == 0) {
        const std::string url = publicServerURL().value_or("");
        WEBSERVER_LOG_INFO("%s now publicly reachable at %s", kClassName, url.c_str());
    } else {
        WEBSERVER_LOG_ERROR("DNS service error %i", reply.error);
    }
    if (auto* delegate = _core->delegate()) delegate->webServerDidUpdateNATPortMapping(*this);
}

// --- URLs -----------------------------------------------------------------------------------

std::optional<std::string> WebServer::_urlWithHost(const std::string& host, std::uint16_t port) const {
    if (host.empty()) return std::nullopt;
    if (port == 80) return "http://" + platform::URLHost(host) + "/";
    return "http://" + platform::URLAuthority(host, port) + "/";
}

std::optional<std::string> WebServer::serverURL() const {
    if (!_options) return std::nullopt;
    if (_bindToLocalhost) return _urlWithHost("localhost", _port);
    auto address = WebServerPrimaryAddress(false);
    if (!address) return std::nullopt;
    return _urlWithHost(*address, _port);
}

std::optional<std::string> WebServer::bonjourServerURL() const {
    if (!_options || !_announcement || !_announcement->resolutionService) return std::nullopt;
    std::string host = _announcement->resolutionService->targetHost();
    if (host.empty()) return std::nullopt;
    host.pop_back();  // the root label's dot
    return _urlWithHost(host, _port);
}

std::optional<std::string> WebServer::publicServerURL() const {
    if (!_options || !_announcement || !_announcement->dnsService) return std::nullopt;
    std::lock_guard lock(_announcement->mutex);
    if (_announcement->dnsAddress.empty() || _announcement->dnsPort == 0) return std::nullopt;
    return _urlWithHost(_announcement->dnsAddress, _announcement->dnsPort);
}

std::optional<std::string> WebServer::bonjourName() const {
    if (!_announcement || !_announcement->resolutionService) return std::nullopt;
    std::string name = _announcement->resolutionService->name();
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> WebServer::bonjourType() const {
    if (!_announcement || !_announcement->resolutionService) return std::nullopt;
    std::string type = _announcement->resolutionService->type();
    if (type.empty()) return std::nullopt;
    return type;
}

// --- Blocking run mode ------------------------------------------------------------------

namespace {
std::atomic<int> gRun{0};

void HandleSignal(int) {
    gRun = 0;
    const char lineFeed = '\n';
    if (::write(STDOUT_FILENO, &lineFeed, 1) < 0) {
        // nothing to be done inside a signal handler
    }
}
}  // namespace

bool WebServer::runWithPort(std::uint16_t port, const std::optional<std::string>& bonjourName) {
    return runWithOptions(OptionsWithPort(port, bonjourName), nullptr);
}

bool WebServer::runWithOptions(const WebServerOptions& options, WebServerError* error) {
    gRun = 1;
    struct sigaction action {};
    action.sa_handler = HandleSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previousInterrupt {
    }, previousTerminate{};
    if (::sigaction(SIGINT, &action, &previousInterrupt) != 0) return false;
    if (::sigaction(SIGTERM, &action, &previousTerminate) != 0) {
        ::sigaction(SIGINT, &previousInterrupt, nullptr);
        return false;
    }
    bool success = false;
    if (startWithOptions(options, error)) {
        platform::SetMainThread();
        while (gRun.load() != 0) {
            platform::RunMainQueueUntil([] { return gRun.load() == 0; }, std::chrono::milliseconds(1000));
        }
        stop();
        success = true;
    }
    while (platform::PumpMainQueue() > 0) {}
    ::sigaction(SIGINT, &previousInterrupt, nullptr);
    ::sigaction(SIGTERM, &previousTerminate, nullptr);
    return success;
}

// --- Logging ----------------------------------------------------------------------------

void WebServer::setLogLevel(int level) { WebServerSetLogLevel(level); }

#define WEBSERVER_FORWARD_LOG(level)  \
    va_list arguments;                \
    va_start(arguments, format);      \
    LogV((level), format, arguments); \
    va_end(arguments)

void WebServer::logVerbose(const char* format, ...) { WEBSERVER_FORWARD_LOG(kWebServerLoggingLevel_Verbose); }
void WebServer::logInfo(const char* format, ...) { WEBSERVER_FORWARD_LOG(kWebServerLoggingLevel_Info); }
void WebServer::logWarning(const char* format, ...) { WEBSERVER_FORWARD_LOG(kWebServerLoggingLevel_Warning); }
void WebServer::logError(const char* format, ...) { WEBSERVER_FORWARD_LOG(kWebServerLoggingLevel_Error); }
