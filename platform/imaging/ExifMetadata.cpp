/*
 * Reads an image's EXIF record from a memory buffer through exiv2 and fills an ExifMetadata value
 * with the container's pixel size, a numeric orientation tag and an embedded JPEG thumbnail.
 * exiv2's one-time set-up runs before the first read. Any exception exiv2 throws ends the read,
 * and the fields filled before it are kept.
 */
#include "platform/imaging/ExifMetadata.h"

#include <mutex>

// exiv2 0.27 still hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace platform {

namespace {

void initialiseExiv2Once() {
    // The XMP parser must be set up before threads use exiv2 concurrently.
    static std::once_flag once;
    // std::call_once runs the set-up once even when several threads make their first read at the
    // same moment; later calls return at once.
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize();
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

}  // namespace

ExifMetadata ReadExifMetadata(const std::uint8_t* data, std::size_t size) {
    ExifMetadata result;
    // exiv2's memory open takes a long size, so a null, empty or larger-than-long buffer returns
    // the empty record without calling exiv2 at all.
    if (!data || size == 0 || size > static_cast<std::size_t>(std::numeric_limits<long>::max())) return result;
    initialiseExiv2Once();
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(data, static_cast<long>(size));
        if (!image.get()) return result;
        image->readMetadata();
        result.pixelWidth = image->pixelWidth();
        result.pixelHeight = image->pixelHeight();
        const Exiv2::ExifData& exif = image->exifData();
        auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (it != exif.end() && it->count() > 0) {
            const Exiv2::TypeId type = it->typeId();
            // Only a number counts; a text or other value is ignored.
            if (type == Exiv2::unsignedShort || type == Exiv2::unsignedLong || type == Exiv2::signedShort ||
                type == Exiv2::signedLong || type == Exiv2::unsignedByte) {
                // toLong(0) reads the first component only; a value outside int's range leaves
                // orientation unset rather than being truncated into it.
                const long value = it->toLong(0);
                if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
                    result.orientation = static_cast<int>(value);
            }
        }
        Exiv2::ExifThumbC thumb(exif);
        // Only a thumbnail that exiv2 reports as JPEG is copied, matching the record's JPEG-only
        // thumbnail field.
        if (std::string(thumb.mimeType()) == "image/jpeg") {
            Exiv2::DataBuf buffer = thumb.copy();
            if (buffer.size_ > 0 && buffer.pData_) result.thumbnail.assign(buffer.pData_, buffer.pData_ + buffer.size_);
        }
    } catch (const std::exception&) {
        // Unreadable or unsupported metadata: whatever was read stays.
    }
    return result;
}

}  // namespace platform

#pragma GCC diagnostic pop
