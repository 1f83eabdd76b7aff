#pragma once
// A digital security camera: its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsDigitalSecurityCameraMotionImage1.h"
#include "upnp/SoapActionsDigitalSecurityCameraSettings1.h"
#include "upnp/SoapActionsDigitalSecurityCameraStillImage1.h"

namespace upnp {

class DigitalSecurityCamera1Device : public BasicUPnPDevice {
public:
    static constexpr const char* kDigitalSecurityCameraSettingsServiceType =
        "urn:schemas-upnp-org:service:DigitalSecurityCameraSettings:1";
    static constexpr const char* kDigitalSecurityCameraStillImageServiceType =
        "urn:schemas-upnp-org:service:DigitalSecurityCameraStillImage:1";
    static constexpr const char* kDigitalSecurityCameraMotionImageServiceType =
        "urn:schemas-upnp-org:service:DigitalSecurityCameraMotionImage:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> digitalSecurityCameraSettingsService();
    std::shared_ptr<BasicUPnPService> digitalSecurityCameraStillImageService();
    std::shared_ptr<BasicUPnPService> digitalSecurityCameraMotionImageService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsDigitalSecurityCameraSettings1> digitalSecurityCameraSettings();
    std::shared_ptr<SoapActionsDigitalSecurityCameraStillImage1> digitalSecurityCameraStillImage();
    std::shared_ptr<SoapActionsDigitalSecurityCameraMotionImage1> digitalSecurityCameraMotionImage();

private:
    std::shared_ptr<SoapActionsDigitalSecurityCameraSettings1> mDigitalSecurityCameraSettings;
    std::shared_ptr<SoapActionsDigitalSecurityCameraStillImage1> mDigitalSecurityCameraStillImage;
    std::shared_ptr<SoapActionsDigitalSecurityCameraMotionImage1> mDigitalSecurityCameraMotionImage;
};

}  // namespace upnp
