#include "upnp/UPnPManager.h"

#include <chrono>

#include "platform/dispatch/DispatchQueue.h"

namespace upnp {

UPnPManager* UPnPManager::GetInstance() {
    // Made once, also when several threads ask at the same time, and never
    // destroyed: it lives as long as the process.
    static UPnPManager* const instance = new UPnPManager();
    return instance;
}

UPnPManager::UPnPManager() : UPnPManager(Options{}) {}

UPnPManager::UPnPManager(Options options) {
    // The order matters: devices made by the factory reach the event manager
    // and the database, and the database registers with the SSDP face.
    mEvents = UPnPEvents::create(std::move(options.events));
    mDeviceFactory = std::make_shared<DeviceFactory>();
    if (options.ssdp) {
        mOwnEngine = std::make_unique<upnp::SSDP>(*options.ssdp);
        mSSDP = std::make_unique<SSDPDB_ObjC>(mOwnEngine.get());
    } else {
        mSSDP = std::make_unique<SSDPDB_ObjC>();
    }
    // The database asks for the factory at the moment it makes a device, so a
    // factory set later is the one used.
    mDB = UPnPDB::initWithSSDP(mSSDP.get(), [this](const SSDPDBDevice_ObjC& record) {
        const auto factory = deviceFactory();
        return factory ? factory->allocDeviceForSSDPDevice(record) : nullptr;
    });
    mDeviceFactory->setLinks(UPnPLinks{mDB, mEvents});
    mDefaultPlaylist = std::make_shared<MediaPlaylist>();
    {
        std::lock_guard<std::mutex> guard(mRestart->mutex);
        mRestart->ssdp = mSSDP.get();
        mRestart->_inProcessOfRestart = false;
    }
    mSSDP->startSSDP();
    mEvents->start();
}

UPnPManager::~UPnPManager() {
    {
        std::lock_guard<std::mutex> guard(mRestart->mutex);
        mRestart->ssdp = nullptr;
    }
    if (mEvents) mEvents->stop();
    if (mSSDP) mSSDP->stopSSDP();
    if (mDB) mDB->stop();
    setDefaultMediaRenderer1(nullptr);
    mDB.reset();
    mSSDP.reset();
    mOwnEngine.reset();
    if (mEvents) mEvents->shutdown();
    mEvents.reset();
}

void UPnPManager::clearAllDevices() {
    mSSDP->clearDevices();
    mDB->clearRootDevices();
}

void UPnPManager::restartSSDPSearchWithCompletionBlock(std::function<void()> completion) {
    using namespace std::chrono_literals;
    const auto state = mRestart;
    std::lock_guard<std::mutex> guard(state->mutex);
    if (state->_inProcessOfRestart) {
        platform::DispatchQueue::main().after(100ms, [completion] {
            if (completion) completion();
        });
        return;
    }
    state->_inProcessOfRestart = true;
    if (state->ssdp) state->ssdp->stopSSDP();
    platform::DispatchQueue::main().after(100ms, [state, completion] {
        {
            std::lock_guard<std::mutex> restart(state->mutex);
            if (state->ssdp) state->ssdp->startSSDP();
            state->_inProcessOfRestart = false;
        }
        if (completion) completion();
    });
}

std::shared_ptr<DeviceFactory> UPnPManager::deviceFactory() const {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    return mDeviceFactory;
}

void UPnPManager::setDeviceFactory(std::shared_ptr<DeviceFactory> factory) {
    if (factory && mDB) factory->setLinks(UPnPLinks{mDB, mEvents});
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    mDeviceFactory = std::move(factory);
}

std::shared_ptr<MediaRenderer1Device> UPnPManager::defaultMediaRenderer1() const {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    return mDefaultMediaRenderer1;
}

void UPnPManager::setDefaultMediaRenderer1(std::shared_ptr<MediaRenderer1Device> renderer) {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    mDefaultMediaRenderer1 = std::move(renderer);
}

}  // namespace upnp
