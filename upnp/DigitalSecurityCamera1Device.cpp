/*
 * Gives access to the camera's settings, still-image and motion-image services. Each service
 * accessor asks the base class for its type constant. Each action accessor hands its own member
 * slot and the same type to cachedAction(), so the three action families are cached independently.
 */
#include "upnp/DigitalSecurityCamera1Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> DigitalSecurityCamera1Device::digitalSecurityCameraSettingsService() {
    return getServiceForType(kDigitalSecurityCameraSettingsServiceType);
}

std::shared_ptr<BasicUPnPService> DigitalSecurityCamera1Device::digitalSecurityCameraStillImageService() {
    return getServiceForType(kDigitalSecurityCameraStillImageServiceType);
}

std::shared_ptr<BasicUPnPService> DigitalSecurityCamera1Device::digitalSecurityCameraMotionImageService() {
    return getServiceForType(kDigitalSecurityCameraMotionImageServiceType);
}

// The return type sits on its own line only because of its length. This method follows the same
// pattern as the other two action accessors.
std::shared_ptr<SoapActionsDigitalSecurityCameraSettings1>
DigitalSecurityCamera1Device::digitalSecurityCameraSettings() {
    return cachedAction(mDigitalSecurityCameraSettings, kDigitalSecurityCameraSettingsServiceType);
}

std::shared_ptr<SoapActionsDigitalSecurityCameraStillImage1>
DigitalSecurityCamera1Device::digitalSecurityCameraStillImage() {
    return cachedAction(mDigitalSecurityCameraStillImage, kDigitalSecurityCameraStillImageServiceType);
}

std::shared_ptr<SoapActionsDigitalSecurityCameraMotionImage1>
DigitalSecurityCamera1Device::digitalSecurityCameraMotionImage() {
    return cachedAction(mDigitalSecurityCameraMotionImage, kDigitalSecurityCameraMotionImageServiceType);
}

}  // namespace upnp
