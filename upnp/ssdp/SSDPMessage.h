#pragma once
// The five SSDP message classes: each names the headers a datagram of its kind
// must carry (its template) and what it does with a matching datagram.
#include <string_view>

#include "upnp/ssdp/SSDPParser.h"

namespace upnp {

class SSDPMessage {
public:
    virtual ~SSDPMessage() = default;
    virtual int GetType() const = 0;
    virtual SSDPHeaderList GetHeaders() const { return mTemplate; }
    // 1 when both lists are non-empty and every template header is present
    // (name in any letter case; value, where the template gives one, exact).
    virtual int CompareHeaders(const SSDPHeaderList& received) const;
    virtual int Process(const sockaddr_in* sender, const SSDPHeaderList& received) = 0;
    virtual void ReInit() {}
    virtual SSDPDB* GetDB() const { return mDB; }
    virtual void SetDB(SSDPDB* db) { mDB = db; }

    int AddHeader(std::string_view name, std::string_view value = {});

protected:
    SSDPHeaderList mTemplate;
    SSDPDB* mDB = nullptr;
};

class SSDPNotify : public SSDPMessage {
public:
    int GetType() const override { return 1; }
};
class SSDPMSearch : public SSDPMessage {
public:
    int GetType() const override { return 2; }
};
class SSDPHTTP : public SSDPMessage {
public:
    int GetType() const override { return 3; }
};

class SSDPNotifyAlive : public SSDPNotify {
public:
    SSDPNotifyAlive();
    int Process(const sockaddr_in* sender, const SSDPHeaderList& received) override;
};

class SSDPNotifyBye : public SSDPNotify {
public:
    SSDPNotifyBye();
    int Process(const sockaddr_in* sender, const SSDPHeaderList& received) override;
};

class SSDPNotifyUpdate : public SSDPNotify {
public:
    SSDPNotifyUpdate();
    int Process(const sockaddr_in*, const SSDPHeaderList&) override { return 0; }
};

class SSDPSearchReq : public SSDPMSearch {
public:
    SSDPSearchReq();
    int Process(const sockaddr_in*, const SSDPHeaderList&) override { return 0; }
};

class SSDPSearchResp : public SSDPHTTP {
public:
    SSDPSearchResp();
    int Process(const sockaddr_in* sender, const SSDPHeaderList& received) override;
};

}  // namespace upnp
