#include "app/engine/StatusManager.h"

#include <algorithm>

#include "app/engine/ImageFile.h"

StatusManager& StatusManager::shared() {
    // Made on first use (thread-safe static initialisation), never destroyed,
    // so observers may reach it during exit.
    static StatusManager* const instance = new StatusManager();
    return *instance;
}

StatusManager::StatusManager() : operation(std::string()), progressPercent(0), processedImage(nullptr) {}

void StatusManager::setImagesProcessed(long count) {
    if (count < 1) {
        _imagesProcessed.store(count);
        progressPercent.set(0);
        return;
    }
    const long total = _imagesToProcess.load();
    const long processed = std::min(count, total);
    _imagesProcessed.store(processed);
    if (processed <= 0) {
        progressPercent.set(0);
        return;
    }
    // Division first, then the multiplication, in double: 29 of 100 gives 28.
    progressPercent.set(static_cast<long>(static_cast<double>(processed) / static_cast<double>(total) * 100.0));
}

void StatusManager::setImageFilesProvider(ImageFilesProvider provider) {
    std::lock_guard lock(_providerMutex);
    _imageFilesProvider = std::move(provider);
}

void StatusManager::updateProcessedImage() {
    ImageFilesProvider provider;
    {
        std::lock_guard lock(_providerMutex);
        provider = _imageFilesProvider;
    }
    if (!provider) return;
    const std::vector<std::shared_ptr<ImageFile>> imageFiles = provider();
    const long index = _imagesProcessed.load();
    // A negative count (stored below 1 as it came) names no image either.
    if (index < 0 || static_cast<std::size_t>(index) >= imageFiles.size() || !imageFiles[index]) {
        processedImage.set(nullptr);
        return;
    }
    const auto& imageFile = imageFiles[static_cast<std::size_t>(index)];
    if (platform::ImagePtr full = imageFile->fullImage()) {
        processedImage.set(full);
    } else if (platform::ImagePtr thumbnail = imageFile->thumbnail()) {
        processedImage.set(thumbnail);
    }
}
