#pragma once
// Synchronous HTTP requests on libcurl for the UPnP control point: device and
// service descriptions (GET), SOAP (POST), GENA (SUBSCRIBE, UNSUBSCRIBE).
//
// Only http URLs are fetched (also across redirects): a LOCATION or control
// URL from the network must not make us read local files or other schemes.
// There is no cache of any kind; every request goes to the network. Every
// request has a total time-out and a cap on the size of the body it accepts.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct URLRequest {
    std::string url;
    std::string method = "GET";
    // Sent in this order, names as written. A field named here replaces the
    // one the client would add itself (Content-Type, Content-Length, ...).
    // A name or value with a line break is refused (values such as a SID
    // come from the network and must not smuggle in fields of their own).
    HTTPHeaderFields headers;
    std::string body;
    // From the start of the request to the last byte of the answer.
    std::chrono::milliseconds timeout{60000};
    // A larger answer is refused (the request fails).
    std::size_t maxBodyBytes = 16u << 20;
    // Redirects are followed (http only) for GET alone.
    bool followRedirects = true;
};

struct URLResponse {
    long statusCode = 0;
    HTTPHeaderFields headers;  // of the final answer, in arrival order
    std::string body;

    // First field with this name, compared without regard to case.
    std::optional<std::string> headerValue(std::string_view name) const;
};

struct URLError {
    enum class Kind { InvalidURL, InvalidHeader, UnsupportedScheme, CannotConnect, TimedOut, TooLarge, Transfer };
    Kind kind = Kind::Transfer;
    std::string description;
};

class URLLoader {
public:
    // Sends the request and waits for the whole answer or the time-out.
    // On success fills response (any status code counts: a 500 is an answer)
    // and returns true; when no complete answer came, fills error and returns
    // false, leaving response untouched.
    static bool sendSynchronousRequest(const URLRequest& request, URLResponse* response, URLError* error);

    // Resolves a reference against a base URL as RFC 3986 section 5.2 says;
    // an absolute reference stands as it is. nullopt when either is unusable.
    static std::optional<std::string> resolve(std::string_view base, std::string_view reference);

    // The path and query of an absolute URL, read by libcurl's URL parser:
    // the path as written (not decoded, dot segments kept; "/" when the URL
    // has none) and the query without its "?" (empty after a bare "?", none
    // without one); the fragment is dropped. nullopt when the URL is unusable.
    struct PathAndQuery {
        std::string path;
        std::optional<std::string> query;
    };
    static std::optional<PathAndQuery> pathAndQuery(std::string_view url);

    // The host of an absolute URL, read by libcurl's URL parser: a name or an
    // IPv4 address as written, an IPv6 literal without its brackets and with
    // its zone, if any, after a plain "%" (fe80::1%eth0). nullopt when the URL
    // is unusable or has no host.
    static std::optional<std::string> host(std::string_view url);
    // The address of this host from which the host of the URL (a device's
    // description or event address) is reached: SourceAddressTowards its
    // host. nullopt for a URL without a usable host, or no route.
    static std::optional<std::string> sourceAddressTowardsHost(std::string_view url);
};

}  // namespace platform
