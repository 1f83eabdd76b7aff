// Parser throughput on a 1 MB DIDL-Lite listing (a media server's Browse
// result), ours against python3's expat binding doing the same work on the
// same bytes in the same run. Prints both throughputs and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "upnp/BasicParser.h"

namespace {

// Appends items until the text reaches targetBytes, so the result overshoots by up to one item
// plus the closing tag; each item carries an entity, a character reference, prefixed elements and
// attributes, so the parser meets the features a real Browse result has.
std::string MakeDIDL(std::size_t targetBytes) {
    std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">\n";
    for (int i = 0; didl.size() < targetBytes; ++i) {
        const std::string n = std::to_string(i);
        didl += "<item id=\"64$" + n +
                "\" parentID=\"64\" restricted=\"1\">"
                "<dc:title>Track " +
                n +
                " &amp; friends &#x263A;</dc:title>"
                "<dc:creator>Band " +
                std::to_string(i % 37) +
                "</dc:creator>"
                "<upnp:album>Album " +
                std::to_string(i % 11) +
                "</upnp:album>"
                "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                "<res size=\"" +
                std::to_string(3000000 + i) + "\" duration=\"0:03:" + std::to_string(10 + i % 50) +
                ".000\" protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\">"
                "http://10.0.0.2:8200/MediaItems/" +
                n + ".mp3</res></item>\n";
    }
    return didl + "</DIDL-Lite>\n";
}

// What a media-object parser does: the item's texts and its resource's
// protocol, by local names.
class DIDLParser : public upnp::BasicParser {
public:
    // Each asset path is the chain of local names from the root; text callbacks on the four item
    // fields and on res append to current.
    DIDLParser() : BasicParser(true) {
        for (const char* name : {"title", "creator", "album", "class"})
            addAsset({"DIDL-Lite", "item", name}, nullptr, [this](const std::string& text) { current += text; });
        addAsset(
            {"DIDL-Lite", "item", "res"},
            [this](const std::string& event) {
                // Attributes are only read at the element's start, where elementAttributeDict
                // holds the res element's attributes.
                if (event == "ElementStart") {
                    auto found = elementAttributeDict.find("protocolInfo");
                    if (found != elementAttributeDict.end()) current += found->second;
                }
            },
            [this](const std::string& text) { current += text; });
        addAsset(
            {"DIDL-Lite", "item"},
            [this](const std::string& event) {
                // Counting at the item's stop and clearing current keeps one item's texts from
                // piling onto the next.
                if (event == "ElementStop") {
                    ++items;
                    current.clear();
                }
            },
            nullptr);
    }
    std::size_t items = 0;
    std::string current;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::string didl = MakeDIDL(1 << 20);
    // mkstemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // literal.
    char path[] = "/tmp/bench_upnp_didl_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    // Only the unique name is wanted; the file is written again by name through the stream below.
    close(fd);
    std::ofstream(path, std::ios::binary) << didl;

    // Seconds; the first run always replaces it, and with no runs it stays at 1e9 and items at 0.
    double best = 1e9;
    std::size_t items = 0;
    for (int i = 0; i < runs; ++i) {
        // A fresh parser per run, so items holds the count of one parse rather than a running
        // total.
        DIDLParser parser;
        const auto start = std::chrono::steady_clock::now();
        if (parser.parseFromData(didl) != 0) {
            std::fprintf(stderr, "parse failed\n");
            return 1;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        items = parser.items;
    }

    // The peer script gets the same file and run count and is read for its best time in seconds
    // and its item count.
    const std::string command =
        std::string("python3 ") + PELLOVANI_BENCH_PEER_SCRIPT + " " + path + " " + std::to_string(runs);
    double peer = 0;
    std::size_t peerItems = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // Anything short of both numbers leaves peer at 0, which is reported as a failure below.
        if (std::fscanf(pipe, "%lf %zu", &peer, &peerItems) != 2) peer = 0;
        pclose(pipe);
    }
    unlink(path);

    const double megabytes = static_cast<double>(didl.size()) / (1 << 20);
    std::printf("document: %.2f MB DIDL-Lite, %zu items, best of %d runs\n", megabytes, items, runs);
    std::printf("ours (BasicParser on expat): %8.2f ms  %8.1f MB/s\n", best * 1e3, megabytes / best);
    // Differing item counts mean the two did not do the same work, so no ratio is printed.
    if (peer <= 0 || peerItems != items) {
        std::printf("peer (python3 xml.parsers.expat): failed (items %zu)\n", peerItems);
        return 1;
    }
    std::printf("peer (python3 xml.parsers.expat): %8.2f ms  %8.1f MB/s\n", peer * 1e3, megabytes / peer);
    // Throughput is bytes over time, so ours over the peer's equals the peer's time over ours: 20
    // ms against 10 ms gives 2.00.
    std::printf("ratio (ours / peer throughput): %.2f\n", peer / best);
    return 0;
}
