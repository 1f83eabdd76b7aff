/*
 * Thread-safe accessors for one device-list entry. Each getter and setter takes the entry's mutex,
 * so a reader on another thread sees a field either wholly before or wholly after a write. Getters
 * return copies (a string, a shared_ptr), not references into the guarded fields.
 */
#include "casting/PlaybackDevice.h"

#include <utility>

namespace casting {

std::int32_t PlaybackDevice::type() const {
    std::lock_guard lock(mMutex);
    return mType;
}

void PlaybackDevice::setType(std::int32_t type) {
    std::lock_guard lock(mMutex);
    mType = type;
}

std::string PlaybackDevice::name() const {
    std::lock_guard lock(mMutex);
    return mName;
}

void PlaybackDevice::setName(std::string name) {
    std::lock_guard lock(mMutex);
    mName = std::move(name);
}

std::shared_ptr<upnp::MediaRenderer1Device> PlaybackDevice::object() const {
    std::lock_guard lock(mMutex);
    return mObject;
}

void PlaybackDevice::setObject(std::shared_ptr<upnp::MediaRenderer1Device> object) {
    std::lock_guard lock(mMutex);
    mObject = std::move(object);
}

bool PlaybackDevice::isConnected() const {
    std::lock_guard lock(mMutex);
    return mIsConnected;
}

void PlaybackDevice::setIsConnected(bool isConnected) {
    std::lock_guard lock(mMutex);
    mIsConnected = isConnected;
}

}  // namespace casting
