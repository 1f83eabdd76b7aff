#pragma once
// Turning the platform's decoded pictures into Qt images for display.
#include <QImage>

#include "platform/imaging/Image.h"

// A deep copy, so the QImage outlives the platform image safely; a null
// QImage for none or an empty image.
QImage toQImage(const platform::ImagePtr& image);
