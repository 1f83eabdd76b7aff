#include "upnp/ssdp/SSDPMessage.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "upnp/ssdp/SSDPDB.h"
#include "upnp/ssdp/SSDPText.h"

namespace upnp {

int SSDPMessage::CompareHeaders(const SSDPHeaderList& received) const {
    if (mTemplate.empty() || received.empty()) return 0;
    for (const auto& wanted : mTemplate) {
        bool found = false;
        for (const auto& header : received) {
            if (CaseCompare(header.name, wanted.name) != 0) continue;
            if (!wanted.value.empty() && header.value != wanted.value) continue;
            found = true;
            break;
        }
        if (!found) return 0;
    }
    return 1;
}

int SSDPMessage::AddHeader(std::string_view name, std::string_view value) {
    mTemplate.push_back(SSDPHeader{name, value});
    return static_cast<int>(mTemplate.size());
}

SSDPNotifyAlive::SSDPNotifyAlive() {
    AddHeader("HOST");
    AddHeader("CACHE-CONTROL");
    AddHeader("LOCATION");
    AddHeader("NT");
    AddHeader("NTS", "ssdp:alive");
    AddHeader("SERVER");
    AddHeader("USN");
}

SSDPNotifyBye::SSDPNotifyBye() {
    AddHeader("HOST");
    AddHeader("NT");
    AddHeader("NTS", "ssdp:byebye");
    AddHeader("USN");
}

SSDPNotifyUpdate::SSDPNotifyUpdate() {
    AddHeader("HOST");
    AddHeader("LOCATION");
    AddHeader("NT");
    AddHeader("NTS", "ssdp:update");
    AddHeader("USN");
}

SSDPSearchReq::SSDPSearchReq() {
    AddHeader("HOST");
    AddHeader("MAN", "ssdp:discover");
    AddHeader("ST");
}

SSDPSearchResp::SSDPSearchResp() {
    AddHeader("CACHE-CONTROL");
    AddHeader("EXT");
    AddHeader("LOCATION");
    AddHeader("SERVER");
    AddHeader("ST");
    AddHeader("USN");
}

namespace {

// A device on two networks announces each USN from both addresses, one right
// after the other; a device given a new address (a TV that lost its power and
// got another lease) is never heard from its old one again. Another address
// takes a record over only once its own has been silent this long.
constexpr std::int64_t kSilenceOfAMovedDevice = 10;

void replaceFirst(std::string& text, std::string_view what, std::string_view with) {
    const auto pos = text.find(what);
    if (pos != std::string::npos) text.replace(pos, what.size(), with);
}

// Adds or refreshes the records of an alive announcement or a search response.
int addOrRefresh(SSDPDB* db, const sockaddr_in* sender, const SSDPHeaderList& received, bool correctLoopback) {
    std::string_view usnValue;
    if (SSDPHeaderLookup(received, "USN", &usnValue) != 0 || usnValue.empty()) return -1;
    SSDPParsedUSN parsed;
    const int result = ParseUSN(usnValue, &parsed);
    if (result < 0) return result;

    std::string_view value;
    const int maxAge = SSDPHeaderLookup(received, "CACHE-CONTROL", &value) == 0 ? ParseCacheControl(value) : -1;
    std::string location;
    if (SSDPHeaderLookup(received, "LOCATION", &value) == 0) location = std::string(value);
    const std::uint32_t ip = sender ? sender->sin_addr.s_addr : 0;
    // A device that reports its loopback address is reachable at the address
    // it sent from; search responses are corrected so.
    char real[32];
    {
        const auto* b = reinterpret_cast<const unsigned char*>(&ip);
        std::snprintf(real, sizeof real, "://%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    }
    auto correct = [&real](std::string text) {
        replaceFirst(text, "://127.0.0.1", real);
        return text;
    };
    const std::string corrected = correct(location);
    if (correctLoopback) location = corrected;
    std::string uuid(parsed.uuid);

    if (maxAge >= 0) {
        // A device back with the same USNs but a new LOCATION has restarted
        // (a renderer on a new port, or at a new address): its records point
        // at a dead URL. Drop them all, with a notice, so that whoever built on
        // the old description sees the device go before it comes back.
        bool stale = false;
        db->Lock();
        if (SSDPDBDevice* known = db->FindDevice(usnValue)) {
            const bool moved = correct(known->location) != corrected;
            stale = known->ip == ip ? moved : moved && db->Now() - known->heardFromOwnAddress >= kSilenceOfAMovedDevice;
        }
        db->Unlock();
        if (stale) db->DeleteDevicesByUUID(uuid);
    }

    db->Lock();
    SSDPDBDevice* device = db->FindDevice(usnValue);
    SSDPDBDevice* created = nullptr;
    if (!device && maxAge >= 0) {
        device = created = db->AddDevice(usnValue);
        if (created) {
            created->ip = ip;
            created->port = sender ? ntohs(sender->sin_port) : 0;
            created->uuid = uuid;
            created->isroot = parsed.isroot;
            created->isdevice = parsed.isdevice;
            created->isservice = parsed.isservice;
            created->type = std::string(parsed.type);
            if (!parsed.isroot) {
                created->urn = std::string(parsed.urn);
                created->version = std::string(parsed.version);
            }
            if (SSDPHeaderLookup(received, "HOST", &value) == 0) created->host = std::string(value);
            created->location = location;
            replaceFirst(created->urn, "schemas-upnp-org:device:RenderingControl:1",
                         "schemas-upnp-org:service:RenderingControl:1");
        }
    }
    if (maxAge >= 0 && device) {
        db->UpdateCacheControl(uuid, static_cast<std::uint32_t>(maxAge));
        if (device->ip == ip) device->heardFromOwnAddress = db->Now();
    }
    const bool notifyDevice = created && (created->isroot || created->isdevice);
    const bool notifyService = created && !notifyDevice && created->isservice;
    db->Unlock();
    // After unlocking: observers take locks that rank outside the cache's.
    if (notifyDevice)
        db->NotifyObservers(1);
    else if (notifyService)
        db->NotifyObservers(2);
    return result;
}

}  // namespace

int SSDPNotifyAlive::Process(const sockaddr_in* sender, const SSDPHeaderList& received) {
    return addOrRefresh(mDB, sender, received, false);
}

int SSDPSearchResp::Process(const sockaddr_in* sender, const SSDPHeaderList& received) {
    return addOrRefresh(mDB, sender, received, true);
}

int SSDPNotifyBye::Process(const sockaddr_in*, const SSDPHeaderList& received) {
    std::string_view usnValue;
    if (SSDPHeaderLookup(received, "USN", &usnValue) != 0 || usnValue.empty()) return -1;
    SSDPParsedUSN parsed;
    const int result = ParseUSN(usnValue, &parsed);
    if (result < 0) return result;
    mDB->DeleteDevicesByUUID(parsed.uuid);
    return 0;
}

}  // namespace upnp
