#include "app/engine/ImageFile.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/Log.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/imaging/Orientation.h"

struct ImageFile::State {
    mutable std::mutex mutex;  // guards every field below
    std::condition_variable thumbnailDone;
    platform::ImagePtr thumbnail;
    bool thumbnailLoaded = false;
    std::vector<std::pair<std::uint64_t, ThumbnailObserver>> observers;
    std::uint64_t nextToken = 0;
    platform::ImagePtr fullImage;
};

namespace {

std::mutex reloaderMutex;  // guards reloader
std::function<void()> reloader;

std::mutex decodeHookMutex;  // guards decodeHook
std::function<void()> decodeHook;

// Runs work on the global queue, at most ImageFile::maxConcurrentFullSizeThumbnailDecodes
// items at once, the others in the order given. Waiting items are queued here,
// not blocked on a pool thread: a blocked pool grows, and every new thread
// would start another waiting import.
class FullSizeDecodeTurns {
public:
    void run(std::function<void()> work) {
        {
            std::lock_guard lock(_mutex);
            if (_running >= ImageFile::maxConcurrentFullSizeThumbnailDecodes) {
                _waiting.push_back(std::move(work));
                return;
            }
            ++_running;
        }
        platform::DispatchQueue::global().async(
            [this, work = std::move(work)]() mutable { runThenNext(std::move(work)); });
    }

private:
    // A finished item hands its turn to the next waiting one on the same thread.
    void runThenNext(std::function<void()> work) {
        for (;;) {
            try {
                work();
            } catch (...) {
                // The turn must be handed on, or every later import would wait forever.
                platform::Log("Uncaught exception while making a thumbnail");
            }
            std::lock_guard lock(_mutex);
            if (_waiting.empty()) {
                --_running;
                return;
            }
            work = std::move(_waiting.front());
            _waiting.pop_front();
        }
    }

    std::mutex _mutex;  // guards _running and _waiting
    int _running = 0;
    std::deque<std::function<void()>> _waiting;
};

FullSizeDecodeTurns& fullSizeDecodeTurns() {
    // Never destroyed: pool threads may still hand turns on while the program exits.
    static auto* turns = new FullSizeDecodeTurns;
    return *turns;
}

// True when the thumbnail can only come from decoding the whole picture at
// full size: JPEG is decoded DCT-scaled, and a stored thumbnail is small.
bool needsFullSizeDecode(const platform::ImageProperties& properties) {
    return properties.format != platform::ImageFormat::JPEG && !properties.hasEmbeddedThumbnail;
}

}  // namespace

ImageFile::ImageFile(std::string filePath) : _filePath(std::move(filePath)), _state(std::make_shared<State>()) {
    // The step holds the state, not the object: an image removed from the list
    // while its thumbnail is made goes at once, and the step ends harmlessly.
    platform::DispatchQueue::global().async([state = _state, path = _filePath] {
        std::shared_ptr<const platform::ImageSource> source = platform::ImageSource::create(path);
        if (!source || !needsFullSizeDecode(source->properties())) {
            finishThumbnail(state, source ? source->thumbnail(maxThumbnailEdgeSize) : nullptr);
            return;
        }
        // The file's bytes are not held while waiting for a turn; it is read
        // again then.
        source.reset();
        fullSizeDecodeTurns().run([state, path] {
            std::function<void()> hook;
            {
                std::lock_guard lock(decodeHookMutex);
                hook = decodeHook;
            }
            if (hook) hook();
            finishThumbnail(state, makeThumbnail(path, maxThumbnailEdgeSize));
        });
    });
}

void ImageFile::finishThumbnail(const std::shared_ptr<State>& state, const platform::ImagePtr& thumbnail) {
    std::vector<ThumbnailObserver> observers;
    {
        std::lock_guard lock(state->mutex);
        state->thumbnail = thumbnail;
        state->thumbnailLoaded = true;
        for (auto& entry : state->observers) observers.push_back(std::move(entry.second));
        state->observers.clear();
    }
    state->thumbnailDone.notify_all();
    for (auto& observer : observers) observer(thumbnail);
    platform::DispatchQueue::main().async(&ImageFile::reloadBrowser);
}

void ImageFile::setFullSizeThumbnailDecodeHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(decodeHookMutex);
    decodeHook = std::move(hook);
}

ImageFile::~ImageFile() = default;

platform::ImagePtr ImageFile::thumbnail() const {
    std::lock_guard lock(_state->mutex);
    return _state->thumbnail;
}

bool ImageFile::thumbnailLoaded() const {
    std::lock_guard lock(_state->mutex);
    return _state->thumbnailLoaded;
}

std::uint64_t ImageFile::addThumbnailObserver(ThumbnailObserver observer) {
    platform::ImagePtr thumbnail;
    std::uint64_t token = 0;
    {
        std::lock_guard lock(_state->mutex);
        token = ++_state->nextToken;
        if (!_state->thumbnailLoaded) {
            _state->observers.emplace_back(token, std::move(observer));
            return token;
        }
        thumbnail = _state->thumbnail;
    }
    observer(thumbnail);
    return token;
}

void ImageFile::removeThumbnailObserver(std::uint64_t token) {
    std::lock_guard lock(_state->mutex);
    std::erase_if(_state->observers, [token](const auto& entry) { return entry.first == token; });
}

bool ImageFile::waitForThumbnail(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_state->mutex);
    return _state->thumbnailDone.wait_for(lock, timeout, [this] { return _state->thumbnailLoaded; });
}

platform::ImagePtr ImageFile::fullImage() const {
    std::lock_guard lock(_state->mutex);
    return _state->fullImage;
}

void ImageFile::setFullImage(platform::ImagePtr image) {
    std::lock_guard lock(_state->mutex);
    _state->fullImage = std::move(image);
}

void ImageFile::loadFullImage() {
    if (fullImage()) return;
    platform::ImagePtr image;
    if (!_filePath.empty()) {
        std::string error;
        if (auto source = platform::ImageSource::create(_filePath, &error)) {
            // The orientation is applied here once; the result reports 1, so
            // nothing downstream turns it again.
            const int orientation = platform::EffectiveOrientation(source->properties().orientation);
            const platform::ImageProperties& properties = source->properties();
            const platform::DecodeSize size =
                fullImageDecodeSize(properties.pixelWidth, properties.pixelHeight, orientation);
            if (auto stored = source->decode(size, &error))
                image = std::make_shared<const platform::Image>(platform::ApplyOrientation(*stored, orientation));
        }
        if (!image) platform::Log("Cannot decode " + _filePath + ": " + error);
    }
    if (!image) {
        const std::string line = "ERROR: Failed to load the full image at " +
                                 (_filePath.empty() ? std::string("<NO FILE PATH>") : _filePath) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return;
    }
    std::lock_guard lock(_state->mutex);
    if (!_state->fullImage) _state->fullImage = std::move(image);
}

platform::DecodeSize ImageFile::fullImageDecodeSize(int storedWidth, int storedHeight, int orientation) {
    if (storedWidth <= 0 || storedHeight <= 0) return {};
    // Orientations 5 to 8 swap the sides of the upright picture.
    const bool swapped = orientation >= 5 && orientation <= 8;
    const double uprightWidth = swapped ? storedHeight : storedWidth;
    const double uprightHeight = swapped ? storedWidth : storedHeight;
    const double fit = std::min(frameWidth / uprightWidth, frameHeight / uprightHeight);
    const double scale = std::min(1.0, largestZoom * fit);
    // Rounded up, so the decode is never smaller than the frame can show.
    const int width = static_cast<int>(std::ceil(storedWidth * scale - 1e-6));
    const int height = static_cast<int>(std::ceil(storedHeight * scale - 1e-6));
    return {std::max(width, height), std::min(width, height)};
}

void ImageFile::setBrowserReloader(std::function<void()> reload) {
    std::lock_guard lock(reloaderMutex);
    reloader = std::move(reload);
}

void ImageFile::reloadBrowser() {
    std::function<void()> reload;
    {
        std::lock_guard lock(reloaderMutex);
        reload = reloader;
    }
    if (reload) reload();
}

std::optional<platform::ImageProperties> ImageFile::imageProperties(const std::string& path) {
    auto source = platform::ImageSource::create(path);
    if (!source) return std::nullopt;
    return source->properties();
}

platform::ImagePtr ImageFile::makeThumbnail(const std::string& path, int maxPixelSize) {
    auto source = platform::ImageSource::create(path);
    return source ? source->thumbnail(maxPixelSize) : nullptr;
}
