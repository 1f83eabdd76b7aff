/*
 * Builds the pictures and files the imaging tests use. Synthetic RGBA images get their pixels from
 * a colour function. Encoders turn them into JPEG through the TurboJPEG API, into PNG, TIFF, BMP
 * and WebP through OpenCV, into GIF through giflib, and into a small hand-written DNG. Patchers
 * rewrite a file's announced size, or its EXIF orientation and thumbnail through Exiv2. Encoders
 * return file bytes that tests write with WriteFile into a TemporaryFolder, which deletes its
 * directory on destruction. Encoding failures throw std::runtime_error; the EXIF helpers return
 * false instead.
 */
#include "TestImages.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>

#include <gif_lib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace testimages {

namespace {

// Writes RGBA with alpha 255 and rows packed without padding (stride = width x 4), calling
// colourAt once per pixel in row order.
platform::Image filled(int width, int height, const std::function<Rgb(int, int)>& colourAt) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    Bytes pixels(stride * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb c = colourAt(x, y);
            std::uint8_t* p = pixels.data() + y * stride + x * 4;
            p[0] = static_cast<std::uint8_t>(c.r);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.b);
            p[3] = 255;
        }
    return platform::Image(width, height, stride, std::move(pixels));
}

cv::Mat toBgr(const platform::Image& image) {
    // Wraps the image's pixels without copying; the const_cast only satisfies cv::Mat's
    // constructor, since cvtColor reads from it. The result is a new 3-channel BGR matrix, the
    // channel order OpenCV's encoders take, with alpha dropped.
    cv::Mat rgba(image.height(), image.width(), CV_8UC4, const_cast<std::uint8_t*>(image.pixels()), image.stride());
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    return bgr;
}

}  // namespace

platform::Image CornerImage(int width, int height, int block) {
    return filled(width, height, [&](int x, int y) {
        // Corner blocks are block x block pixels; where two blocks overlap, the earlier test wins.
        // In 64 x 32 with block 12, right means x >= 52 and bottom means y >= 20.
        const bool left = x < block, right = x >= width - block, top = y < block, bottom = y >= height - block;
        if (top && left) return kTopLeft;
        if (top && right) return kTopRight;
        if (bottom && left) return kBottomLeft;
        if (bottom && right) return kBottomRight;
        return kMiddle;
    });
}

platform::Image GradientImage(int width, int height) {
    return filled(width, height, [&](int x, int y) {
        // Red ramps from 0 to 255 across and green from 0 to 255 down, with blue fixed at 128;
        // max(1, ...) avoids dividing by zero for a side of 1. For width 6000, x = 5999 gives 255.
        return Rgb{x * 255 / std::max(1, width - 1), y * 255 / std::max(1, height - 1), 128};
    });
}

platform::Image SolidImage(int width, int height, Rgb colour) {
    return filled(width, height, [&](int, int) { return colour; });
}

Rgb ColourAt(const platform::Image& image, int x, int y) {
    // Goes through row(y) so the image's stride is honoured, then reads the first three bytes of
    // the RGBA pixel.
    const std::uint8_t* p = image.row(y) + static_cast<std::size_t>(x) * 4;
    return {p[0], p[1], p[2]};
}

bool Near(Rgb a, Rgb e, int tolerance) {
    return std::abs(a.r - e.r) <= tolerance && std::abs(a.g - e.g) <= tolerance && std::abs(a.b - e.b) <= tolerance;
}

Bytes EncodeJpeg(const platform::Image& image, int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // TJSAMP_444 keeps chroma at full resolution, so colours at block edges are not blended by
    // subsampling.
    const int rc = tjCompress2(tj, image.pixels(), image.width(), static_cast<int>(image.stride()), image.height(),
                               TJPF_RGBA, &out, &size, TJSAMP_444, quality, 0);
    Bytes result;
    // The bytes are copied out before tjFree and tjDestroy, and the exception is thrown only after
    // both have run.
    if (rc == 0) result.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    if (rc != 0) throw std::runtime_error("JPEG encode failed");
    return result;
}

Bytes EncodeWithOpenCV(const platform::Image& image, const std::string& extension) {
    std::vector<std::uint8_t> out;
    std::vector<int> params;
    if (extension == "webp") params = {cv::IMWRITE_WEBP_QUALITY, 101};  // lossless
    if (!cv::imencode("." + extension, toBgr(image), out, params)) throw std::runtime_error("encode failed");
    return out;
}

Bytes EncodeGif(const platform::Image& image) {
    // A 6x6x6 colour cube palette is enough for the test pictures.
    TemporaryFolder folder;
    const std::string path = folder.file("picture.gif");
    int error = 0;
    // giflib writes to a file name here, so the picture goes to a temporary file that is read back
    // at the end and deleted with the folder.
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (!gif) throw std::runtime_error("GIF open failed");
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    // Fills 216 of the 256 entries: index r x 36 + g x 6 + b for levels 0 to 5, with each level
    // worth 51.
    for (int i = 0; i < 216; ++i) {
        map->Colors[i].Red = static_cast<GifByteType>((i / 36) * 51);
        map->Colors[i].Green = static_cast<GifByteType>(((i / 6) % 6) * 51);
        map->Colors[i].Blue = static_cast<GifByteType>((i % 6) * 51);
    }
    // true selects GIF89a.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, image.width(), image.height(), 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, image.width(), image.height(), false, nullptr);
    std::vector<GifPixelType> line(static_cast<std::size_t>(image.width()));
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const Rgb c = ColourAt(image, x, y);
            // Rounds to the nearest level: 200 gives (200 + 25) / 51 = 4, which the palette shows
            // as 204.
            auto level = [](int v) { return (v + 25) / 51; };
            line[x] = static_cast<GifPixelType>(level(c.r) * 36 + level(c.g) * 6 + level(c.b));
        }
        EGifPutLine(gif, line.data(), image.width());
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return ReadFile(path);
}

// Rewrites the size fields of a small valid file's header so it announces
// width x height; no pixel data backs the claim.
Bytes JpegAnnouncing(int width, int height) {
    Bytes jpeg = EncodeJpeg(SolidImage(16, 16, kMiddle));
    // Finds the first baseline or progressive frame header. The marker is followed by a 2-byte
    // length and a 1-byte precision, so the big-endian height sits at i + 5 and the width at i +
    // 7; i + 9 < size keeps i + 8 in range.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    // Thrown when the encoder wrote neither frame type.
    throw std::runtime_error("no frame header");
}

Bytes PngAnnouncing(int width, int height) {
    Bytes png = EncodeWithOpenCV(SolidImage(16, 16, kMiddle), "png");
    // IHDR is the first chunk: 8-byte signature, length, type, then width and height.
    for (int i = 0; i < 4; ++i) {
        // Most significant byte first: 30000 becomes 00 00 75 30.
        png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    return png;
}

Bytes EncodeDng(const platform::Image& image, int orientation) {
    // Writes a minimal uncompressed DNG: the 8-byte TIFF header, one IFD of 12-byte entries in tag
    // order, the model string, then a 16-bit Bayer mosaic of the picture.
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;  // value: inline data or an offset
    };
    enum : std::uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4 };
    const std::uint32_t w = static_cast<std::uint32_t>(image.width()), h = static_cast<std::uint32_t>(image.height());
    const std::string model = "Pellovani Test Camera";
    const std::size_t entryCount = 17;
    // The model string follows the IFD: 8 header bytes, the 2-byte count, 17 entries of 12 bytes
    // and the 4-byte next-IFD link make 218. Pixel data starts after the string and its
    // terminating zero. Adding a tag means raising entryCount, which moves both offsets.
    const std::uint32_t modelOffset = 8 + 2 + entryCount * 12 + 4;
    const std::uint32_t dataOffset = modelOffset + static_cast<std::uint32_t>(model.size() + 1);
    const Entry entries[entryCount] = {
        {254, LONG, 1, 0},  // NewSubfileType: the main image
        {256, LONG, 1, w},
        {257, LONG, 1, h},
        {258, SHORT, 1, 16},         // BitsPerSample
        {259, SHORT, 1, 1},          // no compression
        {262, SHORT, 1, 32803},      // colour filter array
        {273, LONG, 1, dataOffset},  // StripOffsets
        {274, SHORT, 1, static_cast<std::uint32_t>(orientation)},
        {277, SHORT, 1, 1},                                                         // SamplesPerPixel
        {278, LONG, 1, h},                                                          // RowsPerStrip
        {279, LONG, 1, w * h * 2},                                                  // StripByteCounts
        {284, SHORT, 1, 1},                                                         // PlanarConfiguration
        {33421, SHORT, 2, 2u | (2u << 16)},                                         // CFARepeatPatternDim 2 x 2
        {33422, BYTE, 4, 0u | (1u << 8) | (1u << 16) | (2u << 24)},                 // CFAPattern R G / G B
        {50706, BYTE, 4, 1u | (4u << 8)},                                           // DNGVersion 1.4.0.0
        {50708, ASCII, static_cast<std::uint32_t>(model.size() + 1), modelOffset},  // UniqueCameraModel
        {50717, LONG, 1, 65535},                                                    // WhiteLevel
    };
    Bytes out;
    auto put16 = [&](std::uint32_t v) { out.push_back(v & 0xFF), out.push_back((v >> 8) & 0xFF); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    for (int byte : {0x49, 0x49, 42, 0}) out.push_back(static_cast<std::uint8_t>(byte));  // "II": little-endian TIFF
    put32(8);
    put16(entryCount);
    for (const Entry& e : entries) {
        put16(e.tag), put16(e.type), put32(e.count);
        // A single SHORT goes in the first two bytes of the value field, padded with zero. Other
        // values fill all four bytes as given, which also packs the two SHORTs of
        // CFARepeatPatternDim and the four BYTEs of CFAPattern and DNGVersion.
        if (e.type == SHORT && e.count == 1)
            put16(e.value), put16(0);
        else
            put32(e.value);
    }
    put32(0);  // no further IFD
    for (char c : model) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const Rgb c = ColourAt(image, static_cast<int>(x), static_cast<int>(y));
            const int channel = (y % 2) * 2 + (x % 2);  // 0 R, 1 and 2 G, 3 B
            const int value = channel == 0 ? c.r : channel == 3 ? c.b : c.g;
            // Each pixel keeps only the channel its place in the 2 x 2 pattern samples, scaled by
            // 257 so that 255 maps to 65535, the declared WhiteLevel.
            put16(static_cast<std::uint32_t>(value * 257));
        }
    return out;
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // The stream is checked after the write, so both a failed open and a failed write throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool SetExifOrientation(const std::string& path, int orientation) {
    try {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        // Changes a copy of the EXIF data and writes it back. The value is cut to 16 bits, so
        // 65535 survives, and any Exiv2 exception makes the function return false.
        exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(orientation);
        image->setExifData(exif);
        image->writeMetadata();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool SetExifThumbnail(const std::string& path, const Bytes& jpeg) {
    try {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        // ExifThumb edits the copied exif in place, and setExifData hands it back to the image
        // before writing.
        Exiv2::ExifThumb thumb(exif);
        thumb.setJpegThumbnail(jpeg.data(), static_cast<long>(jpeg.size()));
        image->setExifData(exif);
        image->writeMetadata();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TemporaryFolder::TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and not empty, /tmp otherwise. mkdtemp replaces the trailing
    // XXXXXX in place, which is why the string's own buffer is passed.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pellovani-imaging-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(_path, ignored);
}

// Fixed paths of sample pictures installed with system Python and plotting packages; nothing here
// checks that they exist.
std::string AstronautPath() { return "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"; }
std::string GraceHopperPath() { return "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"; }
std::string ChelseaPath() { return "/usr/lib/python3/dist-packages/skimage/data/chelsea.png"; }

}  // namespace testimages

#pragma GCC diagnostic pop
