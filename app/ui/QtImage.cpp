/*
 * Views the platform image's pixels as RGBA8888 and returns a deep copy that owns its pixels.
 */
#include "app/ui/QtImage.h"

QImage toQImage(const platform::ImagePtr& image) {
    if (!image || image->isEmpty() || !image->pixels()) return {};
    QImage view(image->pixels(), image->width(), image->height(), static_cast<qsizetype>(image->stride()),
                QImage::Format_RGBA8888);
    return view.copy();
}
