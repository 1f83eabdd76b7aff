#pragma once
// The one shared progress model: the running operation's name, a whole-number
// percentage and the picture of the image being worked on. Plain C++; the
// progress view observes it (observers run on the setting thread, which is the
// main thread for every writer of the application).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Observable.h"
#include "platform/imaging/Image.h"

class ImageFile;

class StatusManager {
public:
    // Created on first use, never destroyed.
    static StatusManager& shared();

    // Observable: "operation", "progressPercent", "processedImage". Every set
    // tells the observers, also when the value is unchanged.
    platform::Observable<std::string> operation;
    platform::Observable<long> progressPercent;
    platform::Observable<platform::ImagePtr> processedImage;

    // Images of the running slideshow job (a plain store).
    long imagesToProcess() const { return _imagesToProcess.load(); }
    void setImagesToProcess(long count) { _imagesToProcess.store(count); }

    // Images whose clip export has ended. Storing a count clamps it to
    // imagesToProcess and sets progressPercent to trunc(count / total * 100),
    // or 0 when the count is below 1 or the total is 0.
    long imagesProcessed() const { return _imagesProcessed.load(); }
    void setImagesProcessed(long count);

    // Shows the image at index imagesProcessed of the main window's image list:
    // its full image when loaded, else its thumbnail, else leaves the picture;
    // an index past the end gives none. Without an image list, does nothing.
    void updateProcessedImage();

    // The main window's current image list, read by updateProcessedImage (the
    // application sets it when its main window exists).
    using ImageFilesProvider = std::function<std::vector<std::shared_ptr<ImageFile>>()>;
    void setImageFilesProvider(ImageFilesProvider provider);

    StatusManager();  // tests may make their own; the application uses shared()
    StatusManager(const StatusManager&) = delete;
    StatusManager& operator=(const StatusManager&) = delete;

private:
    // Atomics: the TV movie queue reads both counters on the export completion
    // thread while the main thread writes them.
    std::atomic<long> _imagesToProcess{0};
    std::atomic<long> _imagesProcessed{0};
    std::mutex _providerMutex;  // guards _imageFilesProvider
    ImageFilesProvider _imageFilesProvider;
};
