#pragma once
// An ordered list of the items browsed from one media-server container, with
// a current-track cursor and a stopped/playing state.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "upnp/MediaServer1ContainerObject.h"
#include "upnp/MediaServer1ItemObject.h"
#include "upnp/WeakObserverList.h"

namespace upnp {

class MediaServer1Device;

// Told of every change of a playlist's state.
class MediaPlaylistObserver {
public:
    virtual ~MediaPlaylistObserver() = default;
    virtual void StateChanged(std::int32_t state) = 0;
};

class MediaPlaylist {
public:
    static constexpr std::int32_t kNotLoaded = 0;
    static constexpr std::int32_t kStopped = 1;
    static constexpr std::int32_t kPlaying = 2;

    MediaPlaylist() = default;
    MediaPlaylist(const MediaPlaylist&) = delete;
    MediaPlaylist& operator=(const MediaPlaylist&) = delete;

    // Observers are held weakly. Return the number of observers after the change.
    std::int64_t addObserver(const std::weak_ptr<MediaPlaylistObserver>& observer);
    std::int64_t removeObserver(const MediaPlaylistObserver* observer);

    // Browses the container's direct children (blocking) and keeps its items;
    // stopped on the first item afterwards. The browse result, -1 without a
    // server or container.
    std::int64_t loadWithMediaServer(std::shared_ptr<MediaServer1Device> server,
                                     std::shared_ptr<MediaServer1ContainerObject> container);
    std::int64_t setTrackByNumber(std::int32_t n);
    std::int64_t setTrackByID(const std::string& objectID);
    std::int64_t nextTrack();
    std::int64_t prevTrack();
    std::int64_t stop();
    std::int64_t play();
    // 0 when the playlist is loaded (whether or not the state changed), -1 when not.
    std::int64_t changeState(std::int32_t newState);
    std::shared_ptr<MediaServer1ItemObject> GetCurrentTrackItem() const;

    // A snapshot of the list.
    std::vector<std::shared_ptr<MediaServer1ItemObject>> playList() const;
    std::int32_t currentTrack() const;
    std::shared_ptr<MediaServer1Device> mediaServer() const;
    std::shared_ptr<MediaServer1ContainerObject> container() const;
    std::int32_t state() const;

private:
    // Guards the list, cursor, server, container and state; never held while
    // the network is used or an observer runs.
    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<MediaServer1ItemObject>> mPlayList;
    std::int32_t mCurrentTrack = 0;
    std::shared_ptr<MediaServer1Device> mMediaServer;
    std::shared_ptr<MediaServer1ContainerObject> mContainer;
    std::int32_t mState = kNotLoaded;

    WeakObserverList<MediaPlaylistObserver> mObservers;
};

}  // namespace upnp
