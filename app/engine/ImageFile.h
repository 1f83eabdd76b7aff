#pragma once
// One imported image: the path of its file, a small thumbnail made in the
// background as soon as the object is made, and the full image, loaded only
// while the slideshow engine makes this image's clip.
//
// Thread safety: thumbnail and fullImage are written by worker threads and
// read on the main thread; both are held as shared pointers to immutable
// images behind a mutex, so a reader always gets a whole image or none.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/imaging/Image.h"
#include "platform/imaging/ImageSource.h"

class ImageFile {
public:
    // The largest width or height of the thumbnail, in pixels.
    static constexpr int maxThumbnailEdgeSize = 200;
    // Thumbnails of pictures that can only be decoded at full size (PNG,
    // TIFF, WebP, ... without a stored thumbnail) hold the file, the decoded
    // pixels and their RGBA copy at once: about 240 MB for 24 megapixels. An
    // import of many such files makes this many at a time; the rest wait
    // their turn in import order without holding a pool thread or their
    // file's bytes. JPEG thumbnails (DCT-scaled) and stored ones do not wait.
    static constexpr int maxConcurrentFullSizeThumbnailDecodes = 2;
    // The full image is decoded no larger than the 1920 x 1080 frame can show
    // of it at the engine's largest zoom (3.1 times the picture fitted inside
    // the frame); its extent stays the original pixel size.
    static constexpr int frameWidth = 1920;
    static constexpr int frameHeight = 1080;
    static constexpr double largestZoom = 3.1;
    // The decode size for a picture stored w x h with the given EXIF
    // orientation: the upright picture is what is fitted into the frame, so a
    // portrait photograph needs fewer pixels than a landscape one.
    static platform::DecodeSize fullImageDecodeSize(int storedWidth, int storedHeight, int orientation);

    using ThumbnailObserver = std::function<void(const platform::ImagePtr&)>;

    // Returns at once; the thumbnail follows on the global queue.
    explicit ImageFile(std::string filePath);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    const std::string& path() const { return _filePath; }
    const std::string& filePath() const { return _filePath; }

    // None until the background step has made it; stays none when it cannot
    // be made.
    platform::ImagePtr thumbnail() const;
    // True once the background step has ended (with or without a thumbnail).
    bool thumbnailLoaded() const;
    // Called once when the background step ends, on that worker thread, with
    // the thumbnail or none. When the step has ended already the observer is
    // called at once on the caller's thread. Returns a token for removal.
    std::uint64_t addThumbnailObserver(ThumbnailObserver observer);
    void removeThumbnailObserver(std::uint64_t token);
    // Waits for the background step; false when the time-out passed first.
    bool waitForThumbnail(std::chrono::milliseconds timeout) const;

    // The full image with its stored orientation applied (it reports
    // orientation 1), decoded reduced as above; none unless loaded.
    platform::ImagePtr fullImage() const;
    // The engine sets none when the clip is done.
    void setFullImage(platform::ImagePtr image);
    // Sets fullImage unless it is set already; on failure prints
    // "ERROR: Failed to load the full image at <path>" on standard output.
    void loadFullImage();

    // Called on the main thread after every thumbnail step ends, whether or
    // not a thumbnail was made (the browser reloads its items there). The
    // application sets it once; without one nothing is done.
    static void setBrowserReloader(std::function<void()> reload);

    // The properties of the file's first image, or none when the file cannot
    // be read as an image.
    static std::optional<platform::ImageProperties> imageProperties(const std::string& path);
    // A thumbnail at most maxPixelSize on its long edge, upright; the one stored
    // in the file when it has one. None when it cannot be made.
    static platform::ImagePtr makeThumbnail(const std::string& path, int maxPixelSize);

    // Called on the worker thread at the start of every full-size thumbnail
    // decode, inside its turn (tests observe how many run at once); none to
    // remove it.
    static void setFullSizeThumbnailDecodeHookForTesting(std::function<void()> hook);

private:
    struct State;
    static void finishThumbnail(const std::shared_ptr<State>& state, const platform::ImagePtr& thumbnail);
    static void reloadBrowser();

    const std::string _filePath;
    std::shared_ptr<State> _state;
};

using ImageFilePtr = std::shared_ptr<ImageFile>;
