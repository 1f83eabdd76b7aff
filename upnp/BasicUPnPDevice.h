#pragma once
// One UPnP device found by SSDP: its SSDP record, what its device description
// says (UPnP Device Architecture 1.1, section 2.3), its icon, and the services
// that SSDP announced under its UUID, kept in step with the SSDP cache.
//
// Locks, outermost first: servicesLock, then mPropertyMutex (the device
// database calls UPnPDBUpdated with none of its locks, nor the SSDP face's,
// held, so syncServices may read the face); the observer
// list's lock is never held with another lock of this object, nor while an
// observer runs. A service's setup (blocking HTTP) runs with none of these
// held, so the database's notifying thread never waits for the network.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "upnp/BasicUPnPDeviceObserver.h"
#include "upnp/BasicUPnPService.h"
#include "upnp/UIImage.h"
#include "upnp/UPnPDBObserver.h"
#include "upnp/UPnPLinks.h"
#include "upnp/WeakObserverList.h"
#include "upnp/ssdp/SSDPDBDevice_ObjC.h"

namespace upnp {

class BasicUPnPDevice : public UPnPDBObserver, public std::enable_shared_from_this<BasicUPnPDevice> {
public:
    using Services = std::map<std::string, std::shared_ptr<BasicUPnPService>>;

    // Copies the record's root flag, uuid, usn, urn, "type:version" and location.
    BasicUPnPDevice(const SSDPDBDevice_ObjC& ssdp, UPnPLinks links);
    // Does no network work: services go, and with them their subscriptions,
    // whose cancellation the event manager sends in the background.
    ~BasicUPnPDevice() override;
    BasicUPnPDevice(const BasicUPnPDevice&) = delete;
    BasicUPnPDevice& operator=(const BasicUPnPDevice&) = delete;

    // Blocking: fetches and reads the description at xmlLocation, then the
    // chosen icon. 0 on success, -1 when the location is unusable or the
    // description cannot be fetched or read.
    std::int32_t loadDeviceDescriptionFromXML();

    // Observers are held weakly. Return the number of observers after the change.
    std::size_t addObserver(const std::weak_ptr<BasicUPnPDeviceObserver>& observer);
    std::size_t removeObserver(const BasicUPnPDeviceObserver* observer);

    // Brings the services in step with the database's service records of this
    // device: new records give new services, services whose record is gone are
    // dropped, the others keep their identity. Always true.
    bool syncServices();
    // The services after a syncServices(), as a snapshot.
    Services getServices();
    // The service of that type, set up (blocking on first use); none, with a
    // log line, when the device has no such service.
    std::shared_ptr<BasicUPnPService> getServiceForType(const std::string& urn);

    // UPnPDBObserver: re-synchronises and tells the observers.
    void UPnPDBUpdated(UPnPDB* sender) override;

    bool isRoot() const { return mIsRoot; }
    bool isFound() const;
    void setIsFound(bool value);
    bool isLoadingDescriptionXML() const;
    void setIsLoadingDescriptionXML(bool value);
    const std::string& uuid() const { return mUUID; }
    // Seconds since 1 January 2001, set at creation.
    double lastUpdated() const;
    void setLastUpdated(double value);
    const std::string& xmlLocation() const { return mXMLLocation; }
    std::optional<std::string> baseURL() const;
    void setBaseURL(std::optional<std::string> url);
    std::optional<std::string> baseURLString() const;
    void setBaseURLString(std::optional<std::string> text);
    std::optional<std::string> friendlyName() const;
    void setFriendlyName(std::optional<std::string> text);
    std::optional<std::string> manufacturer() const;
    void setManufacturer(std::optional<std::string> text);
    std::optional<std::string> manufacturerURL() const;
    void setManufacturerURL(std::optional<std::string> url);
    std::optional<std::string> manufacturerURLString() const;
    void setManufacturerURLString(std::optional<std::string> text);
    std::optional<std::string> udn() const;
    void setUdn(std::optional<std::string> text);
    std::string usn() const;
    void setUsn(std::string text);
    std::string urn() const;
    void setUrn(std::string text);
    std::shared_ptr<UIImage> smallIcon() const;
    void setSmallIcon(std::shared_ptr<UIImage> image);
    std::int32_t smallIconWidth() const;
    void setSmallIconWidth(std::int32_t value);
    std::int32_t smallIconHeight() const;
    void setSmallIconHeight(std::int32_t value);
    std::optional<std::string> smallIconURL() const;
    void setSmallIconURL(std::optional<std::string> text);
    std::int32_t smallIconDepth() const;
    void setSmallIconDepth(std::int32_t value);
    const std::string& type() const { return mType; }
    std::optional<std::string> modelDescription() const;
    void setModelDescription(std::optional<std::string> text);
    std::optional<std::string> modelName() const;
    void setModelName(std::optional<std::string> text);
    std::optional<std::string> modelNumber() const;
    void setModelNumber(std::optional<std::string> text);
    std::optional<std::string> modelURL() const;
    void setModelURL(std::optional<std::string> url);
    std::optional<std::string> modelURLString() const;
    void setModelURLString(std::optional<std::string> text);
    std::optional<std::string> serialNumber() const;
    void setSerialNumber(std::optional<std::string> text);

    const UPnPLinks& links() const { return mLinks; }

protected:
    // The action object of a service type, kept in the given field once the
    // service has one (an absent result is not kept, so the next call asks
    // again). The service lookup runs with no lock held.
    template <class Family>
    std::shared_ptr<Family> cachedAction(std::shared_ptr<Family>& field, const std::string& urn) {
        {
            std::lock_guard<std::mutex> guard(mActionMutex);
            if (field) return field;
        }
        const auto service = getServiceForType(urn);
        auto action = service ? std::dynamic_pointer_cast<Family>(service->soap()) : nullptr;
        if (!action) return nullptr;
        std::lock_guard<std::mutex> guard(mActionMutex);
        if (!field) field = std::move(action);
        return field;
    }
    // The service of that type if the device holds one already, without
    // synchronising or setting it up (no network, no database).
    std::shared_ptr<BasicUPnPService> existingServiceForType(const std::string& urn);

private:
    const UPnPLinks mLinks;
    const bool mIsRoot;
    const std::string mUUID;
    const std::string mType;
    const std::string mXMLLocation;

    // Guards the description fields and flags below.
    mutable std::mutex mPropertyMutex;
    bool mIsFound = false;
    bool mIsLoadingDescriptionXML = false;
    double mLastUpdated = 0;
    std::optional<std::string> mBaseURL, mBaseURLString, mFriendlyName, mManufacturer, mManufacturerURL,
        mManufacturerURLString, mModelDescription, mModelName, mModelNumber, mModelURL, mModelURLString, mSerialNumber,
        mUdn, mSmallIconURL;
    std::string mUsn, mUrn;
    std::shared_ptr<UIImage> mSmallIcon;
    std::int32_t mSmallIconWidth = 0, mSmallIconHeight = 0, mSmallIconDepth = 0;

    // Guards services (the map, not the services themselves).
    std::mutex servicesLock;
    Services services;

    // Guards the typed devices' cached action objects.
    std::mutex mActionMutex;

    WeakObserverList<BasicUPnPDeviceObserver> mObservers;
};

}  // namespace upnp
