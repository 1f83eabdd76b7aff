/*
 * Builds SSDP datagram texts in the shape real devices put on the wire: a renderer's NOTIFY alive
 * and byebye announcements, a media server's unicast search response, and a multicast search
 * request. Each builder splices its arguments into fixed CRLF-terminated headers and ends with the
 * empty line that closes the header block, so the parser under test gets a complete message.
 */
#pragma once
// Datagrams as real devices send them: a renderer on a UPnP SDK stack and a
// media server, with their alive, byebye and search-response forms.
#include <string>

namespace datagrams {

// Device UUID shared by the tests; a USN is built from this UUID, a double colon and the NT or ST
// value.
inline const std::string kRendererUUID = "uuid:5bbd4a9e-1f6f-4d2c-9b1e-0a7f6c1e2d3f";

// The defaults give the renderer's description URL and a max-age of 1800. maxAge is the whole
// CACHE-CONTROL value, so a test can put in another directive or a number that does not parse.
inline std::string rendererAlive(const std::string& nt, const std::string& usn,
                                 const std::string& location = "http://10.231.1.2:49494/description.xml",
                                 const std::string& maxAge = "max-age=1800") {
    return "NOTIFY * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "CACHE-CONTROL: " +
           maxAge +
           "\r\n"
           "LOCATION: " +
           location +
           "\r\n"
           "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n"
           "01-NLS: 1c7a6b02-1dd2-11b2-a9a6-dd8b2a0e7c3a\r\n"
           "NT: " +
           nt +
           "\r\n"
           "NTS: ssdp:alive\r\n"
           "SERVER: Linux/6.1.0 UPnP/1.0 Portable SDK for UPnP devices/1.14.13\r\n"
           "X-User-Agent: redsonic\r\n"
           "USN: " +
           usn +
           "\r\n"
           "\r\n";
}

// Unlike the alive form, it has no CACHE-CONTROL, LOCATION or SERVER header, so a byebye must be
// recognised from NT, NTS and USN alone.
inline std::string rendererByeBye(const std::string& nt, const std::string& usn) {
    return "NOTIFY * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "NT: " +
           nt +
           "\r\n"
           "NTS: ssdp:byebye\r\n"
           "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n"
           "01-NLS: 1c7a6b02-1dd2-11b2-a9a6-dd8b2a0e7c3a\r\n"
           "USN: " +
           usn +
           "\r\n"
           "\r\n";
}

// The search target goes in ST rather than NT. The response carries the empty EXT header and a
// fixed max-age of 1810, which the expiry test relies on to outlive the renderer's 1800.
inline std::string serverResponse(const std::string& st, const std::string& usn,
                                  const std::string& location = "http://10.231.1.2:8200/rootDesc.xml") {
    return "HTTP/1.1 200 OK\r\n"
           "CACHE-CONTROL: max-age=1810\r\n"
           "DATE: Sat, 12 Dec 2026 14:00:00 GMT\r\n"
           "ST: " +
           st +
           "\r\n"
           "USN: " +
           usn +
           "\r\n"
           "EXT:\r\n"
           "SERVER: Debian DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0\r\n"
           "LOCATION: " +
           location +
           "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// Carries no USN and no NTS; the cache tests expect it to change nothing.
inline const std::string kSearchRequest =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\n"
    "ST: ssdp:all\r\n"
    "\r\n";

}  // namespace datagrams
