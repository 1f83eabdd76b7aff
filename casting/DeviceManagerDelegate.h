#pragma once
// How the renderer bridge reports back to the casting manager, and the
// playback state codes they share with the user interface.
#include <cstdint>
#include <memory>

namespace upnp {
class MediaRenderer1Device;
}

namespace casting {

// Playback state codes, from the renderer's AVTransport TransportState
// (AVTransport:1 section 2.2.7).
enum PlaybackState : std::int32_t {
    kPlaybackStateUnknown = -1,  // initial, or a TransportState we do not know
    kPlaybackStateStopped = 0,
    kPlaybackStatePlaying = 1,
    kPlaybackStateTransitioning = 2,
    kPlaybackStatePausedPlayback = 3,
    kPlaybackStateNoMediaPresent = 4,
};

class DeviceManagerDelegate {
public:
    virtual ~DeviceManagerDelegate() = default;
    // The set of renderers, or the current renderer, has changed.
    virtual void availableDevicesListDidUpdate() = 0;
    // The renderer reported a TransportState (also an unchanged one).
    virtual void device(const std::shared_ptr<upnp::MediaRenderer1Device>& device, std::int32_t changedStateTo) = 0;
};

}  // namespace casting
