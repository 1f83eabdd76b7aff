/*
 * Keeps the items of one media-server container, sorted by title, with a cursor and a stopped or
 * playing state. loadWithMediaServer fills the list with a blocking browse and always ends stopped
 * on track 0. play and stop go through changeState, which tells the weakly held observers outside
 * the lock. nextTrack and prevTrack move the cursor only while playing.
 */
#include "upnp/MediaPlaylist.h"

#include "upnp/MediaServer1Device.h"
#include "upnp/MediaServerBasicObjectParser.h"

namespace upnp {

std::int64_t MediaPlaylist::addObserver(const std::weak_ptr<MediaPlaylistObserver>& observer) {
    return static_cast<std::int64_t>(mObservers.add(observer));
}

std::int64_t MediaPlaylist::removeObserver(const MediaPlaylistObserver* observer) {
    return static_cast<std::int64_t>(mObservers.remove(observer));
}

std::int64_t MediaPlaylist::loadWithMediaServer(std::shared_ptr<MediaServer1Device> server,
                                                std::shared_ptr<MediaServer1ContainerObject> container) {
    if (!server || !container) return -1;
    {
        // The old list is cleared before the browse, so any reader during the browse sees an empty
        // list with the new server and container.
        std::lock_guard<std::mutex> guard(mMutex);
        mPlayList.clear();
        mMediaServer = server;
        mContainer = container;
    }
    std::string result, numberReturned, totalMatches, updateID;
    std::int64_t answer = -1;
    // Starting index "0" and requested count "0" ask for every child, which ContentDirectory
    // treats as "all", sorted ascending by title. Without a ContentDirectory action object the
    // answer stays -1.
    if (const auto directory = server->contentDirectory())
        answer =
            directory->BrowseWithObjectID(container->objectID().value_or(std::string()), "BrowseDirectChildren", "*",
                                          "0", "0", "+dc:title", result, numberReturned, totalMatches, updateID);
    std::vector<std::shared_ptr<MediaServer1ItemObject>> items;
    // On a failed browse the list stays empty, but the state below still becomes stopped.
    if (answer == 0) {
        MediaServerBasicObjectParser::MediaObjects objects;
        // itemsOnly is true, so containers are not collected. The cast also drops any object that
        // is not an item.
        MediaServerBasicObjectParser parser(objects, true);
        parser.parseFromData(result);
        for (auto& object : objects)
            if (auto item = std::dynamic_pointer_cast<MediaServer1ItemObject>(object)) items.push_back(std::move(item));
    }
    std::lock_guard<std::mutex> guard(mMutex);
    mPlayList = std::move(items);
    mCurrentTrack = 0;
    // Stopped rather than not loaded, so a later play() passes changeState's check even when the
    // list is empty.
    mState = kStopped;
    return answer;
}

std::int64_t MediaPlaylist::setTrackByNumber(std::int32_t n) {
    std::lock_guard<std::mutex> guard(mMutex);
    // For example, with 3 items n may be 0, 1 or 2, and 3 gives -1.
    if (n < 0 || static_cast<std::size_t>(n) >= mPlayList.size()) return -1;
    mCurrentTrack = n;
    return n;
}

std::int64_t MediaPlaylist::setTrackByID(const std::string& objectID) {
    std::lock_guard<std::mutex> guard(mMutex);
    // An unknown ID leaves the cursor where it was. The return value is the cursor either way, so
    // it cannot tell a miss from a hit.
    for (std::size_t i = 0; i < mPlayList.size(); ++i)
        if (mPlayList[i]->objectID() == objectID) {
            mCurrentTrack = static_cast<std::int32_t>(i);
            break;
        }
    return mCurrentTrack;
}

std::int64_t MediaPlaylist::nextTrack() {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mState != kPlaying) return -1;
    // With 3 items and the cursor at 2, 2 + 1 >= 3 returns -1, so the last item never advances.
    if (static_cast<std::size_t>(mCurrentTrack) + 1 >= mPlayList.size()) return -1;
    return ++mCurrentTrack;
}

std::int64_t MediaPlaylist::prevTrack() {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mState != kPlaying) return -1;
    // At track 0 there is nothing before it, so the result is -1.
    if (mCurrentTrack <= 0 || static_cast<std::size_t>(mCurrentTrack) - 1 >= mPlayList.size()) return -1;
    return --mCurrentTrack;
}

std::int64_t MediaPlaylist::stop() { return changeState(kStopped); }

std::int64_t MediaPlaylist::play() { return changeState(kPlaying); }

std::int64_t MediaPlaylist::changeState(std::int32_t newState) {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Only playing to stopped and stopped to playing count as a change. Asking for the current
        // state returns 0 and tells no one, and kNotLoaded gives -1.
        const bool change =
            (mState == kPlaying && newState == kStopped) || (mState == kStopped && newState == kPlaying);
        if (mState != kPlaying && mState != kStopped) return -1;
        if (!change) return 0;
        mState = newState;
    }
    // Runs after the lock is released, so an observer may call back into the playlist without
    // deadlocking.
    mObservers.forEach(
        [&](const std::shared_ptr<MediaPlaylistObserver>& observer) { observer->StateChanged(newState); });
    return 0;
}

std::shared_ptr<MediaServer1ItemObject> MediaPlaylist::GetCurrentTrackItem() const {
    std::lock_guard<std::mutex> guard(mMutex);
    // An empty list, or a cursor out of range, gives nullptr.
    if (mCurrentTrack < 0 || static_cast<std::size_t>(mCurrentTrack) >= mPlayList.size()) return nullptr;
    return mPlayList[static_cast<std::size_t>(mCurrentTrack)];
}

std::vector<std::shared_ptr<MediaServer1ItemObject>> MediaPlaylist::playList() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mPlayList;
}

std::int32_t MediaPlaylist::currentTrack() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mCurrentTrack;
}

std::shared_ptr<MediaServer1Device> MediaPlaylist::mediaServer() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mMediaServer;
}

std::shared_ptr<MediaServer1ContainerObject> MediaPlaylist::container() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mContainer;
}

std::int32_t MediaPlaylist::state() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mState;
}

}  // namespace upnp
