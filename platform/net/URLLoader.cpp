/*
 * Sends HTTP requests through libcurl's easy interface and reads URLs with its URL API.
 * sendSynchronousRequest checks the scheme and the header fields, then sets up one easy handle
 * whose OnBody and OnHeader callbacks share a single Transfer record through their user pointer.
 * It runs the transfer and maps curl's result code to a URLError kind. resolve, pathAndQuery and
 * host each parse into a fresh CURLU handle that a unique_ptr with CurlDeleter releases, and
 * sourceAddressTowardsHost passes host's result to SourceAddressTowards.
 */
#include "platform/net/URLLoader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/core/Text.h"
#include "platform/net/PrimaryInterface.h"

namespace platform {

namespace {

// Header lines beyond this are not a UPnP device talking to us.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Applied only when a GET follows redirects; a longer chain ends in curl's too-many-redirects
// error, which falls to Kind::Transfer below.
constexpr long kMaxRedirects = 5;

using platform::EqualsIgnoringCase;

// Header lines come with their line break.
std::string_view TrimBlanks(std::string_view text) { return platform::TrimWhiteSpace(text); }

// std::call_once makes curl_global_init run a single time, even when several threads send their
// first request at once, and always before the first curl_easy_init.
void InitialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-transfer state shared by both callbacks; the flags tell a callback's refusal apart from
// other errors, since either refusal reaches curl only as a zero return.
struct Transfer {
    std::size_t maxBodyBytes = 0;
    bool tooLarge = false;
    bool headersTooLarge = false;
    std::size_t headerBytes = 0;
    URLResponse response;
};

// The check runs before appending, so body never grows past maxBodyBytes: with a cap of 10 and 8
// bytes held, a 3-byte chunk is refused whole even though only 1 byte is over; a cap of 0 refuses
// any non-empty body.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->response.body.size() + bytes > transfer->maxBodyBytes) {
        transfer->tooLarge = true;
        return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

// Called once per header line, including status lines and the blank line ending each head;
// headerBytes accumulates over every head of the transfer, redirect and 1xx answers included.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer->headerBytes += bytes;
    if (transfer->headerBytes > kMaxHeaderBytes) {
        transfer->headersTooLarge = true;
        return 0;
    }
    std::string_view line(data, bytes);
    auto& headers = transfer->response.headers;
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx answer or a redirect came
        // before; only the final answer's fields are kept.
        headers.clear();
        return bytes;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // Obsolete line folding (RFC 7230 section 3.2.4): continues the last field.
        if (!headers.empty()) {
            const auto more = TrimBlanks(line);
            if (!more.empty()) {
                headers.back().second.push_back(' ');
                headers.back().second.append(more);
            }
        }
        return bytes;
    }
    // Only the first colon splits, so a value such as a URL keeps its own colons; repeated names
    // stay as separate entries.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;  // the blank line ending the head, or junk
    headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                         std::string(TrimBlanks(line.substr(colon + 1))));
    return bytes;
}

bool HasHttpScheme(std::string_view url) {
    const auto colon = url.find(':');
    return colon != std::string_view::npos && EqualsIgnoringCase(url.substr(0, colon), "http");
}

// One part of a parsed URL as text; none when the URL has no such part.
std::optional<std::string> URLPart(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

// One overload per libcurl handle type, so each unique_ptr below releases its handle with the
// matching libcurl call on every return path.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

std::optional<std::string> URLResponse::headerValue(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (EqualsIgnoringCase(field, name)) return value;
    return std::nullopt;
}

// fail writes error only when the caller passed one, and returns false without touching response.
bool URLLoader::sendSynchronousRequest(const URLRequest& request, URLResponse* response, URLError* error) {
    auto fail = [error](URLError::Kind kind, std::string description) {
        if (error) *error = URLError{kind, std::move(description)};
        return false;
    };
    if (request.url.empty()) return fail(URLError::Kind::InvalidURL, "no URL");
    if (!HasHttpScheme(request.url))
        return fail(URLError::Kind::UnsupportedScheme, "only http URLs are fetched: " + request.url);

    InitialiseCurlOnce();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail(URLError::Kind::Transfer, "cannot create an HTTP client handle");
    CURL* h = curl.get();

    Transfer transfer;
    transfer.maxBodyBytes = request.maxBodyBytes;

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // With both options set curl itself refuses any other scheme, even one reached through a
    // Location field, and reports CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    // The control point talks to devices on the local network directly; a
    // proxy from the environment must not be used for them.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A timeout of 0 means no limit to curl, so values below 1 ms are raised to 1: a request with
    // timeout 0 fails almost at once instead of never.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout.count())));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // Lets curl refuse as soon as an announced Content-Length exceeds the cap
    // (CURLE_FILESIZE_EXCEEDED); OnBody still guards answers without one.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));

    const bool isGet = request.method == "GET";
    // For POST and the GENA methods a 3xx answer is returned as it is, with its status code.
    if (isGet && request.followRedirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    }
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!isGet) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // POST always gets a body, even an empty one, and any other method gets one if it has one.
    // CURLOPT_POSTFIELDS keeps only the pointer, which stays valid because request outlives
    // curl_easy_perform.
    if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    curl_slist* list = nullptr;
    bool hasExpect = false;
    for (const auto& [name, value] : request.headers) {
        if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return fail(URLError::Kind::InvalidHeader, "header field with a line break or colon: " + name);
        hasExpect = hasExpect || EqualsIgnoringCase(name, "Expect");
        // "Name;" is curl's way of sending a field with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // Devices do not answer "Expect: 100-continue"; it would stall every
    // larger POST for a second.
    if (!hasExpect) list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, CurlDeleter> headerList(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    const CURLcode code = curl_easy_perform(h);
    // Callback flags are read before the result code, because a callback's refusal arrives as a
    // generic write error.
    if (code != CURLE_OK) {
        const std::string what = curl_easy_strerror(code);
        if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
            return fail(URLError::Kind::TooLarge,
                        "answer larger than " + std::to_string(request.maxBodyBytes) + " bytes");
        if (transfer.headersTooLarge) return fail(URLError::Kind::TooLarge, "answer head too large");
        switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return fail(URLError::Kind::TimedOut, what);
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            return fail(URLError::Kind::CannotConnect, what);
        case CURLE_UNSUPPORTED_PROTOCOL:
            return fail(URLError::Kind::UnsupportedScheme, what);
        case CURLE_URL_MALFORMAT:
            return fail(URLError::Kind::InvalidURL, what);
        default:
            return fail(URLError::Kind::Transfer, what);
        }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.statusCode = status;
    if (response) *response = std::move(transfer.response);
    return true;
}

std::optional<std::string> URLLoader::resolve(std::string_view base, std::string_view reference) {
    if (reference.empty() && !base.empty())
        reference = base;  // an empty reference is the base itself (RFC 3986 section 5.2.2)
    std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
    if (!url) return std::nullopt;
    const std::string baseText(base);
    const std::string referenceText(reference);
    if (!baseText.empty() && curl_url_set(url.get(), CURLUPART_URL, baseText.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // With a URL already in the handle, curl resolves the new one against it.
    if (curl_url_set(url.get(), CURLUPART_URL, referenceText.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return URLPart(url.get(), CURLUPART_URL);
}

std::optional<URLLoader::PathAndQuery> URLLoader::pathAndQuery(std::string_view url) {
    std::unique_ptr<CURLU, CurlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    // Any scheme, and the path exactly as it is written.
    const std::string text(url);
    // NON_SUPPORT_SCHEME accepts schemes libcurl does not know, PATH_AS_IS keeps "/a/../b" as
    // written, and ALLOW_SPACE accepts raw spaces instead of failing.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return std::nullopt;
    PathAndQuery parts;
    parts.path = URLPart(handle.get(), CURLUPART_PATH).value_or("/");
    if (parts.path.empty()) parts.path = "/";
    parts.query = URLPart(handle.get(), CURLUPART_QUERY);
    return parts;
}

std::optional<std::string> URLLoader::host(std::string_view url) {
    std::unique_ptr<CURLU, CurlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto host = URLPart(handle.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    // The size check excludes "[]". The zone is held apart from the host, so it is added back:
    // "[fe80::1%25eth0]" yields "fe80::1%eth0".
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
        if (const auto zone = URLPart(handle.get(), CURLUPART_ZONEID); zone && !zone->empty()) *host += "%" + *zone;
    }
    return host;
}

std::optional<std::string> URLLoader::sourceAddressTowardsHost(std::string_view url) {
    const auto found = host(url);
    return found ? SourceAddressTowards(*found) : std::nullopt;
}

}  // namespace platform
