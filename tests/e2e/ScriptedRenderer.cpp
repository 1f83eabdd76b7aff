// A media renderer whose behaviour a test scripts: it announces itself with
// SSDP, serves its description, answers AVTransport SOAP actions and GENA
// SUBSCRIBE, fetches each movie it is given over HTTP, "plays" it for a set
// time and reports its transport state by NOTIFY. It writes what it did to
// standard output, one line each:
//   fetched <path> <bytes> whole|short
//   ended <path>        the play time ran out
//   cut <path>          a new URI or Stop came before the play time ran out
//   play <path> <ms>    Play arrived (milliseconds since the renderer started)
//   stop <ms>           Stop arrived
//   probed <path> <bytes>  read only the start of the movie (it could not play it)
//   refused <path>      rested with ERROR_OCCURRED, never PLAYING
//   repeat <path> <ms>  back to the start of the movie, which it reads again
//   refetched <path> <bytes> whole|short  read again for a repeat
//   off <monotonic ms>  the link went down (CLOCK_MONOTONIC, as the test's steady clock)
// "ended" lines carry the same time after the path.
//
// Usage: scripted_renderer ADDRESS PORT UUID PLAY_MS [behaviour...]
// Behaviours: late-subscribe, bad-initial-event, playing-initial-event,
// stopped-on-seturi, transitioning, no-events, playing-for-ever,
// die-in=N (exits while playing movie N), move-after=N (after movie N ends,
// closes its port and comes back on PORT+1 with the same USN),
// stuck-in=N (PLAYING movie N for ever, its position still, ignoring a new
// URI or Play while PLAYING; only Stop ends it), undecodable-in=N (reads the
// start of movie N and stops, never PLAYING), slow-read=BYTES_PER_SECOND
// (plays while it reads, at that rate), late-events=MS (every event MS late),
// refuse-position, refuse-transport-info (SOAP faults for those actions),
// off-in=N (takes its link down, without a word, while playing movie N),
// off-after=N (takes it down as the hand-over after movie N arrives),
// iface=NAME (its link, for the two before), refuse-in=N (TRANSITIONING,
// reads the start of movie N, then STOPPED with ERROR_OCCURRED),
// refuse-whole-in=N (the same after reading all of movie N), repeat (set to
// repeat a title in its own menu: SetPlayMode refused with 401, and at each
// end back to the start, reading the movie again, PLAYING all along).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string gAddress, gUUID;
std::atomic<int> gPort{0};
int gPlayMs = 1000;
std::set<std::string> gBehaviours;
long gDieIn = 0, gMoveAfter = 0, gStuckIn = 0, gUndecodableIn = 0, gOffIn = 0, gOffAfter = 0;
long gSlowRead = 0, gLateEvents = 0, gRefuseIn = 0, gRefuseWholeIn = 0;
std::string gInterface;

std::mutex gMutex;  // guards everything below and the output
std::condition_variable gChanged;
std::string gState = "STOPPED";
std::string gStatus = "OK";  // CurrentTransportStatus
std::string gURI;
std::string gCallback;  // the subscriber's callback URL
int gSeq = 0;
std::uint64_t gGeneration = 0;  // raised by every SetAVTransportURI and Stop
int gMovies = 0;
int gListen = -1;
bool gStuck = false;  // on a movie it cannot get past
std::chrono::steady_clock::time_point gPlayingSince;
bool gPlayingNow = false;
long gPositionMs = 0;  // where it rests when not playing

bool has(const char* behaviour) { return gBehaviours.count(behaviour) != 0; }

const auto gStart = std::chrono::steady_clock::now();
std::string now() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gStart).count());
}

std::mutex gSayMutex;  // one line at a time
void say(const std::string& line) {
    std::lock_guard lock(gSayMutex);
    std::cout << line << std::endl;
}

int connectTo(const std::string& host, int port, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A small window before the connection is made, so that what the sender
    // has out is little more than what is read.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

bool splitURL(const std::string& url, std::string& host, int& port, std::string& path) {
    if (url.rfind("http://", 0) != 0) return false;
    const auto slash = url.find('/', 7);
    const std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    path = slash == std::string::npos ? "/" : url.substr(slash);
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
    return true;
}

void sendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Sends a NOTIFY with the given body to the subscriber (no lock held).
void notify(const std::string& callback, int seq, const std::string& body) {
    std::string host, path;
    int port = 0;
    if (!splitURL(callback, host, port, path)) return;
    const int fd = connectTo(host, port);
    if (fd < 0) return;
    sendAll(fd, "NOTIFY " + path + " HTTP/1.1\r\nHOST: " + host + ":" + std::to_string(port) +
                    "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: "
                    "uuid:scripted-sid\r\nSEQ: " +
                    std::to_string(seq) + "\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    // The answer's head is all there is to read (the server may keep the
    // connection open).
    std::string answer;
    char buffer[512];
    ssize_t n;
    while (answer.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
}

std::string eventBody(const std::string& state, const std::string& status = "OK") {
    return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
           "<LastChange>&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/AVT/&quot;&gt;&lt;InstanceID "
           "val=&quot;0&quot;&gt;&lt;TransportState val=&quot;" +
           state + "&quot;/&gt;&lt;TransportStatus val=&quot;" + status +
           "&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>";
}

// Changes the state and tells the subscriber, in order (caller holds no lock).
std::mutex gNotifyMutex;  // keeps NOTIFYs in the order of the changes
void setState(const std::string& state, bool tell = true) {
    std::lock_guard order(gNotifyMutex);
    std::string callback, status;
    int seq;
    {
        std::lock_guard lock(gMutex);
        gState = state;
        callback = gCallback;
        status = gStatus;
        seq = gSeq++;
    }
    if (!tell || has("no-events") || callback.empty()) return;
    if (gLateEvents > 0) {
        // Late, but in order: one sender after the other, each after the delay.
        static std::mutex lateMutex;  // keeps the late senders in order
        std::thread([callback, seq, state, status] {
            std::this_thread::sleep_for(std::chrono::milliseconds(gLateEvents));
            std::lock_guard lateOrder(lateMutex);
            notify(callback, seq, eventBody(state, status));
        }).detach();
        return;
    }
    notify(callback, seq, eventBody(state, status));
}

// Takes the link down: no answer, no reset, as a TV switched off at the wall.
void goOff() {
    say("off " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count()));
    const std::string command = "ip link set dev " + gInterface + " down";
    if (std::system(command.c_str()) != 0) say("could not go off");
}

// Fetches the movie (whole, or only `limit` bytes when given) and reports
// it; a read at a set rate gives up when a new URI or Stop comes.
bool fetch(const std::string& url, std::uint64_t generation, std::size_t limit = 0,
           const std::string& word = "fetched") {
    std::string host, path;
    int port = 0;
    if (!splitURL(url, host, port, path)) {
        say(word + " " + url + " 0 short");
        return false;
    }
    const int fd = connectTo(host, port, gSlowRead > 0 ? 8192 : 0);
    if (fd < 0) {
        say(word + " " + path + " 0 short");
        return false;
    }
    // A probe asks for the start only, as players do that read a movie's header.
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\ngetcontentFeatures.dlna.org: 1\r\n"
                    "transferMode.dlna.org: Streaming\r\n" +
                    (limit ? "Range: bytes=0-" + std::to_string(limit - 1) + "\r\n" : std::string()) +
                    "Connection: close\r\n\r\n");
    std::string answer;
    char buffer[65536];
    ssize_t n;
    const auto began = std::chrono::steady_clock::now();
    const std::size_t piece = gSlowRead > 0 ? 8192 : sizeof buffer;
    while ((n = recv(fd, buffer, piece, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        if (limit && answer.size() >= limit) break;
        if (gSlowRead > 0) {
            {
                std::lock_guard lock(gMutex);
                if (generation != gGeneration) {
                    close(fd);
                    say("cut " + path);
                    return false;
                }
            }
            std::this_thread::sleep_until(began + std::chrono::milliseconds(answer.size() * 1000 / gSlowRead));
        }
    }
    close(fd);
    const auto end = answer.find("\r\n\r\n");
    if (limit) {
        say("probed " + path + " " + std::to_string(end == std::string::npos ? 0 : answer.size() - end - 4));
        return false;
    }
    std::size_t expected = 0, got = 0;
    if (end != std::string::npos) {
        got = answer.size() - end - 4;
        const auto length = answer.find("Content-Length: ");
        if (length != std::string::npos && length < end)
            expected = std::strtoull(answer.c_str() + length + 16, nullptr, 10);
    }
    const bool whole = answer.rfind("HTTP/1.1 200", 0) == 0 && expected > 0 && got == expected;
    say(word + " " + path + " " + std::to_string(got) + (whole ? " whole" : " short"));
    return whole;
}

void playing(bool now) {
    std::lock_guard lock(gMutex);
    if (now) {
        gPlayingSince = std::chrono::steady_clock::now();
        gPositionMs = 0;
    } else if (gPlayingNow && !gStuck) {
        gPositionMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gPlayingSince)
                .count());
    }
    gPlayingNow = now;
}

std::string pathOf(const std::string& url) {
    std::string host, path;
    int port = 0;
    return splitURL(url, host, port, path) ? path : url;
}

void announce();
void listenOn(int port);

// Plays the current URI: fetch, PLAYING, the play time, STOPPED.
void play(std::uint64_t generation, std::string uri) {
    int movie;
    {
        std::lock_guard lock(gMutex);
        movie = gMovies + 1;
    }
    if (movie == gUndecodableIn) {
        fetch(uri, generation, 65536);
        {
            std::lock_guard lock(gMutex);
            if (generation != gGeneration) return;
            ++gMovies;
        }
        setState("STOPPED");
        return;
    }
    if (movie == gRefuseIn || movie == gRefuseWholeIn) {
        // Takes it, reads it, and cannot play it: at rest with an error.
        setState("TRANSITIONING");
        fetch(uri, generation, movie == gRefuseIn ? 65536 : 0);
        {
            std::lock_guard lock(gMutex);
            if (generation != gGeneration) return;
            ++gMovies;
            gStatus = "ERROR_OCCURRED";
        }
        say("refused " + pathOf(uri));
        setState("STOPPED");
        return;
    }
    if (has("transitioning")) setState("TRANSITIONING");
    const auto began = std::chrono::steady_clock::now();
    if (gSlowRead > 0) {
        // It plays as it reads.
        playing(true);
        setState("PLAYING");
        if (!fetch(uri, generation)) return;
    } else {
        fetch(uri, generation);
    }
    {
        std::lock_guard lock(gMutex);
        if (generation != gGeneration) return;
        movie = ++gMovies;
        gStuck = movie == gStuckIn;
    }
    if (gSlowRead == 0) {
        playing(true);
        setState("PLAYING");
    }
    if (movie == gOffIn) goOff();
    if (gDieIn == movie) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gPlayMs / 2));
        say("dying");
        _exit(3);
    }
    const auto playFrom = gSlowRead > 0 ? began : std::chrono::steady_clock::now();
    {
        std::unique_lock lock(gMutex);
        if (gStuck) {
            gChanged.wait(lock, [&] { return generation != gGeneration; });
            gStuck = false;
            return;  // Stop has told its STOPPED
        }
        if (gChanged.wait_until(lock, playFrom + std::chrono::milliseconds(gPlayMs),
                                [&] { return generation != gGeneration; })) {
            say("cut " + pathOf(uri));
            return;
        }
        say("ended " + pathOf(uri) + " " + now());
    }
    while (has("repeat")) {
        // Back to the start, read again, PLAYING all along, until a new URI or Stop.
        {
            std::lock_guard lock(gMutex);
            if (generation != gGeneration) return;
            gPlayingSince = std::chrono::steady_clock::now();
        }
        say("repeat " + pathOf(uri) + " " + now());
        fetch(uri, generation, 0, "refetched");
        std::unique_lock lock(gMutex);
        if (gChanged.wait_until(lock, gPlayingSince + std::chrono::milliseconds(gPlayMs),
                                [&] { return generation != gGeneration; }))
            return;
    }
    playing(false);
    if (has("playing-for-ever")) return;
    setState("STOPPED");
    if (gMoveAfter == movie) {
        // A restart without byebye: the old port goes, the new one comes.
        int old;
        {
            std::lock_guard lock(gMutex);
            old = gListen;
            gListen = -1;
            gCallback.clear();
            gState = "NO_MEDIA_PRESENT";
        }
        shutdown(old, SHUT_RDWR);
        close(old);
        std::this_thread::sleep_for(200ms);
        listenOn(gPort + 1);
        say("moved " + std::to_string(gPort.load()));
        announce();
    }
}

std::string argumentOf(const std::string& body, const std::string& name) {
    const auto begin = body.find("<" + name + ">");
    if (begin == std::string::npos) return {};
    const auto from = begin + name.size() + 2;
    return body.substr(from, body.find("</" + name + ">", from) - from);
}

std::string unescape(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
            text.replace(at, std::strlen(from), to);
    return text;
}

std::string soapAnswer(const std::string& action, const std::string& inside) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">" + inside + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

std::string description() {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
           "</deviceType><friendlyName>Scripted Renderer</friendlyName><manufacturer>Tests</manufacturer>"
           "<modelName>Scripted</modelName><UDN>" +
           gUUID +
           "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/avt.xml</SCPDURL>"
           "<controlURL>/avt/control</controlURL><eventSubURL>/avt/event</eventSubURL></service></serviceList>"
           "</device></root>";
}

void answer(int fd, const std::string& status, const std::string& headers, const std::string& body) {
    sendAll(fd, "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
}

void serve(int fd) {
    std::string request;
    char buffer[8192];
    std::size_t headerEnd = std::string::npos, length = 0;
    while (true) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
            for (const char* name : {"Content-Length: ", "CONTENT-LENGTH: ", "content-length: "})
                if (const auto at = request.find(name); at != std::string::npos && at < headerEnd)
                    length = std::strtoull(request.c_str() + at + std::strlen(name), nullptr, 10);
        }
        if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + length) break;
    }
    if (headerEnd == std::string::npos) {
        close(fd);
        return;
    }
    const std::string method = request.substr(0, request.find(' '));
    const std::string path =
        request.substr(method.size() + 1, request.find(' ', method.size() + 1) - method.size() - 1);
    const std::string body = request.substr(headerEnd + 4);
    const std::string xml = "Content-Type: text/xml; charset=\"utf-8\"\r\n";
    if (method == "GET" && path == "/desc.xml") {
        answer(fd, "200 OK", xml, description());
    } else if (method == "GET" && path == "/avt.xml") {
        answer(fd, "200 OK", xml,
               "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><serviceStateTable/></scpd>");
    } else if (method == "SUBSCRIBE") {
        std::string callback;
        const auto at = request.find("CALLBACK: <");
        if (at != std::string::npos) callback = request.substr(at + 11, request.find('>', at) - at - 11);
        if (has("late-subscribe")) std::this_thread::sleep_for(300ms);
        // No change is told between the answer and the initial event, which
        // carries the state as it is when it goes (SEQ 0), as a renderer does.
        std::lock_guard order(gNotifyMutex);
        {
            std::lock_guard lock(gMutex);
            gCallback = callback;
            gSeq = 0;
        }
        answer(fd, "200 OK", "SID: uuid:scripted-sid\r\nTIMEOUT: Second-1800\r\n", "");
        close(fd);
        if (!has("no-events")) {
            std::string state;
            int seq;
            {
                std::lock_guard lock(gMutex);
                state = gState;
                seq = gSeq++;
            }
            std::string body = eventBody(has("playing-initial-event") ? "PLAYING" : state);
            if (has("bad-initial-event")) body = "<e:propertyset><e:property><LastChange>&lt;Event";
            notify(callback, seq, body);
        }
        return;
    } else if (method == "UNSUBSCRIBE") {
        answer(fd, "200 OK", "", "");
    } else if (method == "POST" && path == "/avt/control") {
        const auto hash = request.find("AVTransport:1#");
        const std::string action =
            hash == std::string::npos ? "" : request.substr(hash + 14, request.find('"', hash) - hash - 14);
        std::string inside;
        bool stuck, off;
        {
            std::lock_guard lock(gMutex);
            stuck = gStuck && gState == "PLAYING";
            off = gOffAfter > 0 && gMovies == gOffAfter && gState == "STOPPED";
        }
        if (off) {
            // Switched off as the next movie comes: this request is never answered.
            goOff();
            std::this_thread::sleep_for(std::chrono::seconds(120));
            close(fd);
            return;
        }
        if ((action == "GetPositionInfo" && has("refuse-position")) ||
            (action == "GetTransportInfo" && has("refuse-transport-info")) ||
            (action == "SetPlayMode" && has("repeat"))) {
            answer(fd, "500 Internal Server Error", xml,
                   "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                   "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                   "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>401</errorCode>"
                   "<errorDescription>Invalid Action</errorDescription></UPnPError></detail></s:Fault></s:Body>"
                   "</s:Envelope>");
            close(fd);
            return;
        }
        if (action == "SetAVTransportURI" && !stuck) {
            {
                std::lock_guard lock(gMutex);
                ++gGeneration;
                gURI = unescape(argumentOf(body, "CurrentURI"));
                gStatus = "OK";
            }
            gChanged.notify_all();
            if (has("stopped-on-seturi")) setState("STOPPED");
        } else if (action == "Play" && !stuck) {
            std::uint64_t generation;
            std::string uri;
            {
                std::lock_guard lock(gMutex);
                generation = gGeneration;
                uri = gURI;
            }
            say("play " + pathOf(uri) + " " + now());
            std::thread(play, generation, uri).detach();
        } else if (action == "Stop") {
            say("stop " + now());
            {
                std::lock_guard lock(gMutex);
                ++gGeneration;
            }
            gChanged.notify_all();
            playing(false);
            setState("STOPPED");
        } else if (action == "GetTransportInfo") {
            std::lock_guard lock(gMutex);
            inside = "<CurrentTransportState>" + gState + "</CurrentTransportState><CurrentTransportStatus>" + gStatus +
                     "</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>";
        } else if (action == "GetPositionInfo") {
            std::lock_guard lock(gMutex);
            long ms = gPositionMs;
            if (gPlayingNow && !gStuck)
                ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - gPlayingSince)
                                           .count());
            char relTime[32];
            std::snprintf(relTime, sizeof relTime, "%ld:%02ld:%02ld.%03ld", ms / 3600000, ms / 60000 % 60,
                          ms / 1000 % 60, ms % 1000);
            inside =
                "<Track>1</Track><TrackDuration>NOT_IMPLEMENTED</TrackDuration><TrackMetaData></TrackMetaData>"
                "<TrackURI>" +
                gURI + "</TrackURI><RelTime>" + relTime +
                "</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime><RelCount>0</RelCount><AbsCount>0</AbsCount>";
        }
        answer(fd, "200 OK", xml, soapAnswer(action, inside));
    } else {
        answer(fd, "404 Not Found", "", "");
    }
    close(fd);
}

void listenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, gAddress.c_str(), &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    {
        std::lock_guard lock(gMutex);
        gListen = fd;
    }
    gPort = port;
    std::thread([fd] {
        for (;;) {
            const int client = accept(fd, nullptr, nullptr);
            if (client < 0) return;  // closed: the renderer moved
            std::thread(serve, client).detach();
        }
    }).detach();
}

// ssdp:alive for the root device and its AVTransport, to the group.
void announce() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr interface {};
    inet_pton(AF_INET, gAddress.c_str(), &interface);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    const std::string location = "http://" + gAddress + ":" + std::to_string(gPort.load()) + "/desc.xml";
    const std::pair<std::string, std::string> kinds[] = {
        {"upnp:rootdevice", gUUID + "::upnp:rootdevice"},
        {gUUID, gUUID},
        {"urn:schemas-upnp-org:device:MediaRenderer:1", gUUID + "::urn:schemas-upnp-org:device:MediaRenderer:1"},
        {"urn:schemas-upnp-org:service:AVTransport:1", gUUID + "::urn:schemas-upnp-org:service:AVTransport:1"},
    };
    for (const auto& [nt, usn] : kinds) {
        const std::string text =
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
            "LOCATION: " +
            location + "\r\nNT: " + nt +
            "\r\nNTS: ssdp:alive\r\nSERVER: Linux/6 "
            "UPnP/1.0 Scripted/1.0\r\nUSN: " +
            usn + "\r\n\r\n";
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: scripted_renderer ADDRESS PORT UUID PLAY_MS [behaviour...]" << std::endl;
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    gAddress = argv[1];
    gUUID = argv[3];
    gPlayMs = std::atoi(argv[4]);
    // Behaviours with a number, NAME=N.
    const std::pair<std::string, long*> numbered[] = {
        {"die-in=", &gDieIn},       {"move-after=", &gMoveAfter},
        {"stuck-in=", &gStuckIn},   {"undecodable-in=", &gUndecodableIn},
        {"off-in=", &gOffIn},       {"off-after=", &gOffAfter},
        {"slow-read=", &gSlowRead}, {"late-events=", &gLateEvents},
        {"refuse-in=", &gRefuseIn}, {"refuse-whole-in=", &gRefuseWholeIn},
    };
    for (int n = 5; n < argc; ++n) {
        const std::string behaviour = argv[n];
        const auto number = std::find_if(std::begin(numbered), std::end(numbered),
                                         [&](const auto& entry) { return behaviour.rfind(entry.first, 0) == 0; });
        if (number != std::end(numbered))
            *number->second = std::atol(behaviour.c_str() + number->first.size());
        else if (behaviour.rfind("iface=", 0) == 0)
            gInterface = behaviour.substr(6);
        else
            gBehaviours.insert(behaviour);
    }
    listenOn(std::atoi(argv[2]));
    say("listening " + std::to_string(gPort.load()));
    // Announced now and then, as devices do, so a search is not needed.
    for (;;) {
        announce();
        std::this_thread::sleep_for(500ms);
    }
}
