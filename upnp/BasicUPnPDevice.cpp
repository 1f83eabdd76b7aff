/*
 * Holds one UPnP device. Its identity is fixed from the SSDP record at construction, and its
 * description fields sit behind mPropertyMutex, where the description parser writes them. Its
 * services are kept in a map keyed by urn under servicesLock. syncServices rebuilds that map from
 * the database's records for the device's UUID. getServices, getServiceForType and the database
 * notification each run it before they read the map or tell observers. Every property accessor
 * copies its value under the property lock.
 */
#include "upnp/BasicUPnPDevice.h"

#include <chrono>

#include "platform/core/Log.h"
#include "upnp/BasicDeviceParser.h"

namespace upnp {

namespace {

// Seconds from the Unix epoch to 1 January 2001, the reference date of lastUpdated.
constexpr double kReferenceDateOffset = 978307200.0;

// Example: a clock reading of 978307260 seconds since the epoch gives 60.
double SecondsSinceReferenceDate() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kReferenceDateOffset;
}

}  // namespace

BasicUPnPDevice::BasicUPnPDevice(const SSDPDBDevice_ObjC& ssdp, UPnPLinks links)
    : mLinks(std::move(links)),
      mIsRoot(ssdp.isroot()),
      mUUID(ssdp.uuid()),
      mType(ssdp.type() + ":" + ssdp.version()),
      mXMLLocation(ssdp.location()),
      mLastUpdated(SecondsSinceReferenceDate()),
      mUsn(ssdp.usn()),
      mUrn(ssdp.urn()) {}

BasicUPnPDevice::~BasicUPnPDevice() = default;

std::int32_t BasicUPnPDevice::loadDeviceDescriptionFromXML() {
    // A location shorter than five characters, including an empty one, fails without any network
    // work.
    if (mXMLLocation.size() < 5) return -1;
    BasicDeviceParser parser(*this);
    return parser.parse();
}

std::size_t BasicUPnPDevice::addObserver(const std::weak_ptr<BasicUPnPDeviceObserver>& observer) {
    return mObservers.add(observer);
}

std::size_t BasicUPnPDevice::removeObserver(const BasicUPnPDeviceObserver* observer) {
    return mObservers.remove(observer);
}

bool BasicUPnPDevice::syncServices() {
    std::vector<std::shared_ptr<const SSDPDBDevice_ObjC>> records;
    // The database is held weakly. If it is gone, the record list stays empty and every service is
    // removed below.
    if (auto database = mLinks.database.lock()) records = database->getSSDPServicesForUUID(mUUID);
    const auto name = friendlyName().value_or("(null)");

    std::lock_guard<std::mutex> guard(servicesLock);
    // removed starts as every current service, and each urn that still has a record is taken out.
    // Example: services {A,B} and records {B,C} give removed {A} and added {C}, and B keeps its
    // existing object.
    auto removed = services;
    Services added;
    for (const auto& record : records) {
        if (!record) continue;
        if (services.count(record->urn())) {
            removed.erase(record->urn());
            continue;
        }
        // A service that cannot be created is not added, and the next sync tries its record again.
        // If two new records share a urn, the later one's service replaces the earlier one in
        // added.
        if (auto service = BasicUPnPService::initWithSSDPDevice(record, mLinks.events))
            added[record->urn()] = std::move(service);
    }
    for (const auto& [urn, service] : removed) {
        platform::Log("[UPnP] Sync Service (" + name + "). Removing " + urn);
        services.erase(urn);
    }
    for (auto& [urn, service] : added) {
        platform::Log("[UPnP] Sync Service (" + name + "). Adding " + urn);
        services[urn] = std::move(service);
    }
    return true;
}

BasicUPnPDevice::Services BasicUPnPDevice::getServices() {
    syncServices();
    std::lock_guard<std::mutex> guard(servicesLock);
    // The map is returned by value, so later syncs do not change the caller's copy, though the
    // services inside are shared.
    return services;
}

std::shared_ptr<BasicUPnPService> BasicUPnPDevice::existingServiceForType(const std::string& urn) {
    std::lock_guard<std::mutex> guard(servicesLock);
    const auto found = services.find(urn);
    return found == services.end() ? nullptr : found->second;
}

std::shared_ptr<BasicUPnPService> BasicUPnPDevice::getServiceForType(const std::string& urn) {
    syncServices();
    auto service = existingServiceForType(urn);
    if (!service) {
        platform::Log("[UPnP] -[BasicUPnPDevice getServiceForType:] Can't find service of type " + urn);
        return nullptr;
    }
    // Set up outside servicesLock: the descriptions are fetched over HTTP,
    // and the database's notifying thread must not wait for that.
    service->setup();
    return service;
}

void BasicUPnPDevice::UPnPDBUpdated(UPnPDB*) {
    // The sync runs before the notification, so observers see the updated services.
    syncServices();
    mObservers.forEach(
        [this](const std::shared_ptr<BasicUPnPDeviceObserver>& observer) { observer->deviceServicesDidUpdate(this); });
}

// Each getter returns a copy taken under mPropertyMutex, so no caller keeps a reference into a
// guarded field. Each setter moves its value in under the same lock.
#define PELLOVANI_DEVICE_PROPERTY(Type, getter, setter, field) \
    Type BasicUPnPDevice::getter() const {                     \
        std::lock_guard<std::mutex> guard(mPropertyMutex);     \
        return field;                                          \
    }                                                          \
    void BasicUPnPDevice::setter(Type value) {                 \
        std::lock_guard<std::mutex> guard(mPropertyMutex);     \
        (field) = std::move(value);                            \
    }

using Text = std::optional<std::string>;
PELLOVANI_DEVICE_PROPERTY(bool, isFound, setIsFound, mIsFound)
PELLOVANI_DEVICE_PROPERTY(bool, isLoadingDescriptionXML, setIsLoadingDescriptionXML, mIsLoadingDescriptionXML)
PELLOVANI_DEVICE_PROPERTY(double, lastUpdated, setLastUpdated, mLastUpdated)
PELLOVANI_DEVICE_PROPERTY(Text, baseURL, setBaseURL, mBaseURL)
PELLOVANI_DEVICE_PROPERTY(Text, baseURLString, setBaseURLString, mBaseURLString)
PELLOVANI_DEVICE_PROPERTY(Text, friendlyName, setFriendlyName, mFriendlyName)
PELLOVANI_DEVICE_PROPERTY(Text, manufacturer, setManufacturer, mManufacturer)
PELLOVANI_DEVICE_PROPERTY(Text, manufacturerURL, setManufacturerURL, mManufacturerURL)
PELLOVANI_DEVICE_PROPERTY(Text, manufacturerURLString, setManufacturerURLString, mManufacturerURLString)
PELLOVANI_DEVICE_PROPERTY(Text, udn, setUdn, mUdn)
PELLOVANI_DEVICE_PROPERTY(std::string, usn, setUsn, mUsn)
PELLOVANI_DEVICE_PROPERTY(std::string, urn, setUrn, mUrn)
PELLOVANI_DEVICE_PROPERTY(std::shared_ptr<UIImage>, smallIcon, setSmallIcon, mSmallIcon)
PELLOVANI_DEVICE_PROPERTY(std::int32_t, smallIconWidth, setSmallIconWidth, mSmallIconWidth)
PELLOVANI_DEVICE_PROPERTY(std::int32_t, smallIconHeight, setSmallIconHeight, mSmallIconHeight)
PELLOVANI_DEVICE_PROPERTY(Text, smallIconURL, setSmallIconURL, mSmallIconURL)
PELLOVANI_DEVICE_PROPERTY(std::int32_t, smallIconDepth, setSmallIconDepth, mSmallIconDepth)
PELLOVANI_DEVICE_PROPERTY(Text, modelDescription, setModelDescription, mModelDescription)
PELLOVANI_DEVICE_PROPERTY(Text, modelName, setModelName, mModelName)
PELLOVANI_DEVICE_PROPERTY(Text, modelNumber, setModelNumber, mModelNumber)
PELLOVANI_DEVICE_PROPERTY(Text, modelURL, setModelURL, mModelURL)
PELLOVANI_DEVICE_PROPERTY(Text, modelURLString, setModelURLString, mModelURLString)
PELLOVANI_DEVICE_PROPERTY(Text, serialNumber, setSerialNumber, mSerialNumber)
#undef PELLOVANI_DEVICE_PROPERTY

}  // namespace upnp
