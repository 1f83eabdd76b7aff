/*
 * Opens image files of several formats and decodes them to RGBA Images. create and createWithData
 * detect the format from magic bytes (and, for camera raw, the file name), read the announced
 * pixel size and EXIF data up front, refuse pictures beyond the pixel limit, and keep the encoded
 * bytes in Impl. decodeReduced hands the bytes to libjpeg-turbo, giflib, libheif, LibRaw or
 * OpenCV, each producing a Raster, checks its size against the header and shrinks it in place to
 * the size targetSize picks. thumbnail prefers an embedded preview and otherwise falls back to a
 * fast reduced decode. decode leaves the orientation as a property, while decodeUpright and
 * thumbnail apply it.
 */
#include "platform/imaging/ImageSource.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include <gif_lib.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include "platform/imaging/ExifMetadata.h"
#include "platform/imaging/Orientation.h"

namespace platform {

// A missing or out-of-range orientation means no turn: 0 or 9 give 1, while 6 stays 6.
int EffectiveOrientation(const std::optional<int>& stored) {
    return stored && *stored >= 1 && *stored <= 8 ? *stored : 1;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every error path goes through here, so callers may pass a null error pointer anywhere.
void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Each side is capped at 1 << 20 and the area at maxPixelCount; long long keeps the product from
// overflowing, since 1048576 x 1048576 is about 1.1e12.
bool withinLimit(long long width, long long height) {
    return width > 0 && height > 0 && width <= (1 << 20) && height <= (1 << 20) &&
           width * height <= ImageSource::maxPixelCount;
}

// Only a dot after the last slash counts, so "dir.v2/file" gives an empty extension and
// "Photo.NEF" gives "nef".
std::string lowerExtension(const std::string& name) {
    const auto slash = name.find_last_of('/');
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

bool isCameraRawExtension(const std::string& ext) {
    static const std::array<const char*, 28> kinds = {
        "3fr", "ari", "arw", "bay", "cr2", "cr3", "crw", "dcr", "dng", "erf", "fff", "iiq", "k25", "kdc",
        "mef", "mos", "mrw", "nef", "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw"};
    return std::any_of(kinds.begin(), kinds.end(), [&](const char* k) { return ext == k; });
}

// Order matters: formats with their own signature are tested first, then a raw file name wins over
// the TIFF magic, so a TIFF-like file with an unknown extension stays TIFF.
std::optional<ImageFormat> sniffFormat(const Bytes& d, const std::string& nameHint) {
    auto starts = [&](std::initializer_list<std::uint8_t> magic, std::size_t offset = 0) {
        // A buffer shorter than offset plus signature never matches, so short inputs are never
        // read past their end.
        if (d.size() < offset + magic.size()) return false;
        return std::equal(magic.begin(), magic.end(), d.begin() + static_cast<long>(offset));
    };
    const bool rawName = isCameraRawExtension(lowerExtension(nameHint));
    if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::JPEG;
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return ImageFormat::PNG;
    if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return ImageFormat::GIF;
    // The 26-byte minimum lets createWithData read the width at offset 18 and the height at 22
    // without checking again.
    if (starts({'B', 'M'}) && d.size() >= 26) return ImageFormat::BMP;
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return ImageFormat::WebP;
    // The ftyp box type sits at offset 4; libheif looks at no more than the first 64 bytes, and
    // only a brand it supports counts as HEIF.
    if (starts({'f', 't', 'y', 'p'}, 4) && d.size() >= 12 &&
        heif_check_filetype(d.data(), static_cast<int>(std::min<std::size_t>(d.size(), 64))) ==
            heif_filetype_yes_supported)
        return ImageFormat::HEIF;
    // Most camera raw formats are TIFF containers; the name decides.
    if (rawName) return ImageFormat::CameraRaw;
    if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return ImageFormat::TIFF;
    return std::nullopt;
}

// The size a reduced decode aims at, for a stored picture of w x h.
void targetSize(int w, int h, DecodeSize size, int* tw, int* th) {
    // Example: 4000 x 3000 with longSide 1000 gives scale 0.25 and 1000 x 750; adding shortSide
    // 200 gives min(0.25, 0.0667) and 267 x 200. A side of 0 sets no limit, and since scale starts
    // at 1 nothing is enlarged.
    const int longStored = std::max(w, h), shortStored = std::min(w, h);
    double scale = 1.0;
    if (size.longSide > 0) scale = std::min(scale, static_cast<double>(size.longSide) / longStored);
    if (size.shortSide > 0) scale = std::min(scale, static_cast<double>(size.shortSide) / shortStored);
    // A hair below the exact product, so 200.0000001 stays 200.
    *tw = std::clamp(static_cast<int>(std::ceil(w * scale - 1e-6)), 1, w);
    *th = std::clamp(static_cast<int>(std::ceil(h * scale - 1e-6)), 1, h);
}

// Decoded pixels before they become an immutable Image: RGBA rows, which the
// reduction below may rewrite in place.
struct Raster {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    Bytes pixels;
    Image toImage() && {
        // A picture reduced in place uses only the head of its buffer. When
        // most of it is unused (always for a thumbnail: 200 pixels kept from a
        // whole decoded photograph) the head moves to a buffer of its own, or
        // every image made so would hold its full-size decode for its lifetime.
        const std::size_t used = stride * static_cast<std::size_t>(height);
        // Example: a 4000 x 3000 decode (48000000 bytes) shrunk to 200 x 150 uses 120000 bytes, so
        // those are copied out and the assignment releases the large buffer.
        if (used < pixels.size() / 2) pixels = Bytes(pixels.begin(), pixels.begin() + static_cast<long>(used));
        return Image(width, height, stride, std::move(pixels));
    }
};

// Rows are packed with a stride of exactly width * 4, and the buffer starts zero-filled.
Raster allocateRaster(int width, int height) {
    Raster raster{width, height, static_cast<std::size_t>(width) * 4, {}};
    raster.pixels.resize(raster.stride * static_cast<std::size_t>(height));
    return raster;
}

// Area-averaged reduction to w x h (never larger) inside the raster's own
// buffer, so a reduced decode never holds two large pictures at once. Output
// row j is written at j * w * 4 only after it is computed, and every input row
// still to be read starts at or after (j + 1) * stride, which is not smaller.
void shrinkInPlace(Raster& raster, int w, int h) {
    // Targets are clamped to 1 up to the current size, so asking for a larger picture leaves it
    // untouched.
    w = std::clamp(w, 1, raster.width);
    h = std::clamp(h, 1, raster.height);
    if (w == raster.width && h == raster.height) return;
    // sx and sy are input pixels per output pixel; for example, 4000 columns reduced to 1000 give
    // sx = 4.
    const double sx = static_cast<double>(raster.width) / w, sy = static_cast<double>(raster.height) / h;
    // Horizontal spans: for every output column the input columns it covers
    // and the part of each it covers.
    struct Span {
        int first;
        std::vector<float> weights;
    };
    std::vector<Span> columns(static_cast<std::size_t>(w));
    for (int i = 0; i < w; ++i) {
        // Example with sx 2.5: column 1 covers x 2.5 to 5, so input 2 gets weight 0.5 and inputs 3
        // and 4 get 1 each. The weights of one column always add up to sx, except at a clipped
        // right edge.
        const double x0 = i * sx, x1 = std::min<double>((i + 1) * sx, raster.width);
        Span& span = columns[static_cast<std::size_t>(i)];
        span.first = static_cast<int>(x0);
        for (int x = span.first; x < x1; ++x)
            span.weights.push_back(static_cast<float>(std::min<double>(x + 1, x1) - std::max<double>(x, x0)));
    }
    // One float row of vertically weighted sums over all input columns is reused for every output
    // row; the column spans are applied to it afterwards.
    std::vector<float> accumulated(static_cast<std::size_t>(raster.width) * 4);
    std::vector<std::uint8_t> outputRow(static_cast<std::size_t>(w) * 4);
    // The weights of one output pixel add up to sx * sy input pixels, so multiplying by norm gives
    // their average, and the + 0.5 rounds it.
    const float norm = static_cast<float>(1.0 / (sx * sy));
    for (int j = 0; j < h; ++j) {
        const double y0 = j * sy, y1 = std::min<double>((j + 1) * sy, raster.height);
        std::fill(accumulated.begin(), accumulated.end(), 0.0f);
        // Input rows are weighted by the part of each row that lies inside y0..y1, just as the
        // columns are.
        for (int y = static_cast<int>(y0); y < y1; ++y) {
            const float weight = static_cast<float>(std::min<double>(y + 1, y1) - std::max<double>(y, y0));
            const std::uint8_t* row = raster.pixels.data() + static_cast<std::size_t>(y) * raster.stride;
            for (std::size_t k = 0; k < accumulated.size(); ++k) accumulated[k] += weight * row[k];
        }
        for (int i = 0; i < w; ++i) {
            const Span& span = columns[static_cast<std::size_t>(i)];
            float sum[4] = {0, 0, 0, 0};
            for (std::size_t n = 0; n < span.weights.size(); ++n) {
                const float* a = &accumulated[(static_cast<std::size_t>(span.first) + n) * 4];
                for (int c = 0; c < 4; ++c) sum[c] += span.weights[n] * a[c];
            }
            for (int c = 0; c < 4; ++c)
                outputRow[static_cast<std::size_t>(i) * 4 + c] =
                    static_cast<std::uint8_t>(std::clamp(sum[c] * norm + 0.5f, 0.0f, 255.0f));
        }
        std::memcpy(raster.pixels.data() + static_cast<std::size_t>(j) * w * 4, outputRow.data(), outputRow.size());
    }
    // The tail of the buffer is left allocated: giving it back would copy.
    raster.width = w;
    raster.height = h;
    raster.stride = static_cast<std::size_t>(w) * 4;
}

// Any OpenCV 8/16-bit picture of 1, 3 or 4 channels (BGR order) to RGBA.
std::optional<Raster> matToRaster(const cv::Mat& source) {
    if (source.empty()) return std::nullopt;
    cv::Mat eight;
    // 16-bit values are divided by 257, so 65535 becomes 255; float data is taken as 0..1 and
    // scaled by 255.
    if (source.depth() == CV_8U)
        eight = source;
    else if (source.depth() == CV_16U)
        source.convertTo(eight, CV_8U, 1.0 / 257.0);
    else if (source.depth() == CV_32F || source.depth() == CV_64F)
        source.convertTo(eight, CV_8U, 255.0);
    else
        return std::nullopt;
    Raster raster = allocateRaster(eight.cols, eight.rows);
    // Converted straight into our buffer (OpenCV keeps a destination of the right size and type).
    cv::Mat rgba(raster.height, raster.width, CV_8UC4, raster.pixels.data(), raster.stride);
    switch (eight.channels()) {
    case 1:
        cv::cvtColor(eight, rgba, cv::COLOR_GRAY2RGBA);
        break;
    case 3:
        cv::cvtColor(eight, rgba, cv::COLOR_BGR2RGBA);
        break;
    case 4:
        cv::cvtColor(eight, rgba, cv::COLOR_BGRA2RGBA);
        break;
    default:
        return std::nullopt;
    }
    // If cvtColor had allocated a new destination instead of writing into the raster's buffer, the
    // raster would hold no pixels, so that case counts as a failure.
    if (rgba.data != raster.pixels.data()) return std::nullopt;
    return raster;
}

// A copy reduced to w x h, for small pictures (thumbnails).
Image resized(const Image& image, int w, int h) {
    // An image already at the target size is returned as it is, sharing its pixels.
    if (image.width() == w && image.height() == h) return image;
    // The pixels are copied because an Image's buffer is immutable and shared, while the shrink
    // rewrites it.
    Raster raster{image.width(), image.height(), image.stride(),
                  Bytes(image.pixels(), image.pixels() + image.stride() * static_cast<std::size_t>(image.height()))};
    shrinkInPlace(raster, w, h);
    return std::move(raster).toImage();
}

// --- JPEG (libjpeg-turbo) ---------------------------------------------------

struct TurboHandle {
    // Each TurboHandle owns one decompressor and destroys it with itself; a failed init leaves
    // handle null, which every user checks.
    tjhandle handle = tjInitDecompress();
    ~TurboHandle() {
        if (handle) tjDestroy(handle);
    }
};

// Reads only the header: the size for the pixel limit and the colour space for CMYK handling.
bool jpegHeader(const Bytes& data, int* w, int* h, int* colorspace, std::string* error) {
    TurboHandle tj;
    int subsampling = 0;
    if (!tj.handle || tjDecompressHeader3(tj.handle, data.data(), data.size(), w, h, &subsampling, colorspace) != 0) {
        setError(error, std::string("unreadable JPEG header: ") + (tj.handle ? tjGetErrorStr2(tj.handle) : ""));
        return false;
    }
    return true;
}

// Decodes with the smallest DCT scaling whose result is at least tw x th.
std::optional<Raster> decodeJpeg(const Bytes& data, int tw, int th, bool fast, std::string* error) {
    int w = 0, h = 0, colorspace = 0;
    if (!jpegHeader(data, &w, &h, &colorspace, error)) return std::nullopt;
    if (!withinLimit(w, h)) {
        setError(error, "image too large");
        return std::nullopt;
    }
    // Keeps the libjpeg-turbo scaling factor with the fewest pixels that still covers tw x th.
    // Example: 4000 x 3000 with a 600 x 450 target picks 1/4 (1000 x 750), because 1/8 gives only
    // 500 x 375.
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    long long bestPixels = static_cast<long long>(w) * h;
    for (int i = 0; i < count; ++i) {
        const int sw = TJSCALED(w, factors[i]), sh = TJSCALED(h, factors[i]);
        if (sw >= tw && sh >= th && static_cast<long long>(sw) * sh < bestPixels) {
            best = factors[i];
            bestPixels = static_cast<long long>(sw) * sh;
        }
    }
    const int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
    // CMYK and YCCK JPEGs are decoded as CMYK and converted below; every other colour space goes
    // straight to RGBA.
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    Raster raster = allocateRaster(sw, sh);
    Bytes& pixels = raster.pixels;
    const std::size_t stride = raster.stride;
    // Thumbnails take the faster transforms; their loss is below a pixel.
    const int speed = fast ? TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE : TJFLAG_ACCURATEDCT;
    TurboHandle tj;
    // Stop on warnings: a truncated file must fail, not yield grey rows.
    if (!tj.handle || tjDecompress2(tj.handle, data.data(), data.size(), pixels.data(), sw, static_cast<int>(stride),
                                    sh, cmyk ? TJPF_CMYK : TJPF_RGBA, speed | TJFLAG_STOPONWARNING) != 0) {
        setError(error, std::string("JPEG decode failed: ") + (tj.handle ? tjGetErrorStr2(tj.handle) : ""));
        return std::nullopt;
    }
    if (cmyk) {
        // libjpeg hands out Adobe's inverted CMYK: each value is already 255 - ink.
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            // Example: inverted values C 200 and K 128 give red 200 * 128 / 255 = 100; alpha is
            // then set opaque.
            const unsigned k = pixels[i + 3];
            pixels[i] = static_cast<std::uint8_t>(pixels[i] * k / 255);
            pixels[i + 1] = static_cast<std::uint8_t>(pixels[i + 1] * k / 255);
            pixels[i + 2] = static_cast<std::uint8_t>(pixels[i + 2] * k / 255);
            pixels[i + 3] = 255;
        }
    }
    // The DCT scale only comes close to the target; the area reduction covers the rest.
    shrinkInPlace(raster, tw, th);
    return raster;
}

// --- GIF (giflib), first frame ---------------------------------------------

struct GifReader {
    const Bytes* data;
    std::size_t position = 0;
    // giflib's input callback copies up to length bytes from the current position and returns how
    // many it copied, which is fewer at the end of the data.
    static int read(GifFileType* gif, GifByteType* out, int length) {
        auto* self = static_cast<GifReader*>(gif->UserData);
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), self->data->size() - self->position);
        std::memcpy(out, self->data->data() + self->position, n);
        self->position += n;
        return static_cast<int>(n);
    }
};

std::optional<Raster> decodeGif(const Bytes& data, std::string* error) {
    GifReader reader{&data};
    int status = 0;
    GifFileType* gif = DGifOpen(&reader, &GifReader::read, &status);
    if (!gif) {
        setError(error, "unreadable GIF header");
        return std::nullopt;
    }
    // Closes the GIF file on every return below, the error returns included.
    struct Closer {
        GifFileType* gif;
        ~Closer() {
            int ignored = 0;
            DGifCloseFile(gif, &ignored);
        }
    } closer{gif};
    const int width = gif->SWidth, height = gif->SHeight;
    if (!withinLimit(width, height)) {
        setError(error, "image too large or empty");
        return std::nullopt;
    }
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    // The canvas is the logical screen; any pixel the frame leaves uncovered or marks transparent
    // stays all zero, that is, transparent black.
    Bytes canvas(stride * static_cast<std::size_t>(height), 0);  // transparent
    // -1 never equals a pixel index, so nothing is transparent until a graphics control extension
    // names an index.
    int transparent = -1;
    GifRecordType record;
    do {
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) break;
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) break;
            // The block's first byte is its length, and only blocks of at least 4 bytes are
            // decoded as a graphics control block.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // The rest of the extension's sub-blocks are read and dropped so that the next record
            // type starts at the right place.
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::nullopt;
            }
        } else if (record == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) break;
            const GifImageDesc& desc = gif->Image;
            const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
            // A frame with no palette, an empty size or more than maxPixelCount pixels ends the
            // loop with the "without an image" error.
            if (!map || desc.Width <= 0 || desc.Height <= 0 ||
                static_cast<long long>(desc.Width) * desc.Height > ImageSource::maxPixelCount)
                break;
            std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
            std::vector<int> rows;
            // rows maps the n-th line giflib delivers to its row in the frame; for an interlaced
            // frame of height 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
            if (desc.Interlace) {
                // GIF89a appendix E: four passes over every 8th, 8th, 4th and 2nd row.
                for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
                    for (int r = start; r < desc.Height; r += step) rows.push_back(r);
            } else {
                for (int r = 0; r < desc.Height; ++r) rows.push_back(r);
            }
            for (int r : rows) {
                if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) {
                    setError(error, "truncated GIF data");
                    return std::nullopt;
                }
                // Frame rows and columns are shifted by the frame's position; anything outside the
                // screen is still read, then dropped.
                const int y = desc.Top + r;
                if (y < 0 || y >= height) continue;
                for (int c = 0; c < desc.Width; ++c) {
                    const int x = desc.Left + c;
                    const int index = line[static_cast<std::size_t>(c)];
                    // An index at or beyond the palette size is skipped, so a short palette is
                    // never read past its end.
                    if (x < 0 || x >= width || index == transparent || index >= map->ColorCount) continue;
                    std::uint8_t* p =
                        canvas.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
                    p[0] = map->Colors[index].Red;
                    p[1] = map->Colors[index].Green;
                    p[2] = map->Colors[index].Blue;
                    p[3] = 255;
                }
            }
            // Returns after the first image, so later frames of an animation are never read.
            return Raster{width, height, stride, std::move(canvas)};
        }
    } while (record != TERMINATE_RECORD_TYPE);
    setError(error, "GIF without an image");
    return std::nullopt;
}

// --- HEIF (libheif) -----------------------------------------------------------

struct HeifFile {
    // Owns a libheif context and the primary image handle; the destructor releases both.
    heif_context* context = heif_context_alloc();
    heif_image_handle* primary = nullptr;
    ~HeifFile() {
        if (primary) heif_image_handle_release(primary);
        if (context) heif_context_free(context);
    }
    bool open(const Bytes& data, std::string* error) {
        if (!context) return false;
        // libheif is given its own size limit of 1 << 16, on top of the withinLimit checks made on
        // the handles.
        heif_context_set_maximum_image_size_limit(context, 1 << 16);
        // Without a copy, the context reads data in place, so data must outlive this HeifFile;
        // every caller keeps both in one scope or keeps data in Impl.
        heif_error e = heif_context_read_from_memory_without_copy(context, data.data(), data.size(), nullptr);
        if (e.code == heif_error_Ok) e = heif_context_get_primary_image_handle(context, &primary);
        if (e.code != heif_error_Ok) {
            setError(error, std::string("unreadable HEIF file: ") + (e.message ? e.message : ""));
            return false;
        }
        return true;
    }
};

std::optional<Raster> decodeHeifHandle(heif_image_handle* handle, std::string* error) {
    // The handle's size is checked here because a thumbnail handle never went through
    // createWithData's check.
    if (!withinLimit(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle))) {
        setError(error, "image too large");
        return std::nullopt;
    }
    heif_image* decoded = nullptr;
    // The container's rotation and mirroring are applied by libheif here, so
    // the result is upright.
    heif_error e = heif_decode_image(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
    if (e.code != heif_error_Ok || !decoded) {
        setError(error, std::string("HEIF decode failed: ") + (e.message ? e.message : ""));
        return std::nullopt;
    }
    struct Releaser {
        heif_image* image;
        ~Releaser() { heif_image_release(image); }
    } releaser{decoded};
    int sourceStride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &sourceStride);
    const int w = heif_image_get_width(decoded, heif_channel_interleaved);
    const int h = heif_image_get_height(decoded, heif_channel_interleaved);
    // A stride shorter than w * 4 is refused, so the row copy below never reads past a row.
    if (!plane || w <= 0 || h <= 0 || sourceStride < w * 4) {
        setError(error, "HEIF decode gave no pixels");
        return std::nullopt;
    }
    Raster raster = allocateRaster(w, h);
    // Rows are copied one at a time because libheif's stride may include padding beyond w * 4.
    for (int y = 0; y < h; ++y)
        std::memcpy(raster.pixels.data() + y * raster.stride, plane + static_cast<std::size_t>(y) * sourceStride,
                    raster.stride);
    return raster;
}

// --- camera raw (LibRaw) -------------------------------------------------------

struct RawFile {
    LibRaw processor;
    bool open(const Bytes& data, std::string* error) {
        // open_buffer reads data in place, so data must stay alive for as long as processor is
        // used.
        if (processor.open_buffer(const_cast<std::uint8_t*>(data.data()), data.size()) != LIBRAW_SUCCESS) {
            setError(error, "unreadable camera raw file");
            return false;
        }
        return true;
    }
    // The LibRaw flip code as an EXIF orientation.
    int orientation() const {
        // LibRaw flip codes 3, 5 and 6 become EXIF orientations 3, 8 and 6; every other code
        // counts as no turn.
        switch (processor.imgdata.sizes.flip) {
        case 3:
            return 3;
        case 5:
            return 8;
        case 6:
            return 6;
        default:
            return 1;
        }
    }
    int uprightWidth() const {
        const auto& s = processor.imgdata.sizes;
        // Bit 4 of flip marks a quarter turn, so sizes of 6000 x 4000 with flip 6 give an upright
        // 4000 x 6000.
        return (s.flip & 4) ? s.height : s.width;
    }
    int uprightHeight() const {
        const auto& s = processor.imgdata.sizes;
        return (s.flip & 4) ? s.width : s.height;
    }
};

std::optional<Raster> rasterFromProcessed(const libraw_processed_image_t* processed) {
    // Only 8-bit output with 3 colours or 1 is accepted; grey is repeated into R, G and B, and
    // alpha is set opaque.
    if (!processed || processed->bits != 8 || (processed->colors != 3 && processed->colors != 1)) return std::nullopt;
    const int w = processed->width, h = processed->height;
    Raster raster = allocateRaster(w, h);
    Bytes& pixels = raster.pixels;
    const std::uint8_t* src = processed->data;
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
        const std::uint8_t* s = src + i * processed->colors;
        pixels[i * 4] = s[0];
        pixels[i * 4 + 1] = processed->colors == 3 ? s[1] : s[0];
        pixels[i * 4 + 2] = processed->colors == 3 ? s[2] : s[0];
        pixels[i * 4 + 3] = 255;
    }
    return raster;
}

}  // namespace

struct ImageSource::Impl {
    // The whole encoded file is kept so that each decode and thumbnail call can read it again.
    Bytes data;
    std::string nameHint;
    ExifMetadata exif;  // empty for HEIF and camera raw
};

ImageSource::ImageSource(std::unique_ptr<Impl> impl, ImageProperties properties)
    : _impl(std::move(impl)), _properties(properties) {}

ImageSource::~ImageSource() = default;

std::shared_ptr<const ImageSource> ImageSource::create(const std::string& path, std::string* error) {
    // Opening at the end (ate) lets tellg report the size, and the file is then read whole into
    // memory.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        setError(error, "cannot open the file");
        return nullptr;
    }
    const std::streamoff size = in.tellg();
    // maxFileSize is checked before anything is allocated, so an oversized file is refused unread.
    if (size <= 0 || size > maxFileSize) {
        setError(error, size <= 0 ? "empty or unreadable file" : "file too large");
        return nullptr;
    }
    Bytes data(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data.data()), size)) {
        setError(error, "read error");
        return nullptr;
    }
    return createWithData(std::move(data), path, error);
}

std::shared_ptr<const ImageSource> ImageSource::createWithData(Bytes data, const std::string& nameHint,
                                                               std::string* error) {
    const auto format = sniffFormat(data, nameHint);
    if (!format) {
        setError(error, "not an image of a known kind");
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->nameHint = nameHint;
    ImageProperties properties;
    properties.format = *format;
    // Each branch reads just enough header to learn the pixel size, so the limit check below runs
    // before any full decode allocates.
    switch (*format) {
    case ImageFormat::JPEG: {
        int colorspace = 0;
        // For JPEG the size comes from libjpeg-turbo, and EXIF supplies the orientation and the
        // thumbnail.
        if (!jpegHeader(data, &properties.pixelWidth, &properties.pixelHeight, &colorspace, error)) return nullptr;
        impl->exif = ReadExifMetadata(data.data(), data.size());
        break;
    }
    // HEIF and camera raw get no EXIF record here, so properties.orientation stays unset for them.
    case ImageFormat::HEIF: {
        HeifFile heif;
        if (!heif.open(data, error)) return nullptr;
        properties.pixelWidth = heif_image_handle_get_width(heif.primary);
        properties.pixelHeight = heif_image_handle_get_height(heif.primary);
        properties.hasEmbeddedThumbnail = heif_image_handle_get_number_of_thumbnails(heif.primary) > 0;
        break;
    }
    case ImageFormat::CameraRaw: {
        RawFile raw;
        if (!raw.open(data, error)) return nullptr;
        // Camera raw reports the upright size, with width and height swapped when the raw file has
        // a quarter turn.
        properties.pixelWidth = raw.uprightWidth();
        properties.pixelHeight = raw.uprightHeight();
        properties.hasEmbeddedThumbnail = raw.processor.imgdata.thumbnail.tlength > 0;
        break;
    }
    case ImageFormat::BMP: {
        // BITMAPINFOHEADER: signed 32-bit width at 18 and height at 22; a
        // negative height marks rows stored top to bottom.
        auto le32 = [&](std::size_t at) {
            // The top byte is widened to uint32 before the shift into bit 24, so 0xFF there does
            // not overflow a signed int; sniffFormat's 26-byte minimum keeps these reads in range.
            return static_cast<std::int32_t>(data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                             static_cast<std::uint32_t>(data[at + 3]) << 24);
        };
        const std::int32_t width = le32(18), height = le32(22);
        // INT32_MIN is refused because negating it overflows; a height of -600 becomes 600 rows
        // stored top to bottom.
        if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
            setError(error, "unreadable BMP header");
            return nullptr;
        }
        properties.pixelWidth = width;
        properties.pixelHeight = height < 0 ? -height : height;
        break;
    }
    default:
        // PNG, TIFF, WebP, GIF: exiv2 reads the size from the same header
        // fields (IHDR, IFD0, VP8X or frame header, screen descriptor) that
        // the decoders later allocate by, so the limit below holds for them.
        impl->exif = ReadExifMetadata(data.data(), data.size());
        properties.pixelWidth = impl->exif.pixelWidth;
        properties.pixelHeight = impl->exif.pixelHeight;
        if (properties.pixelWidth <= 0 || properties.pixelHeight <= 0) {
            setError(error, "unreadable image header");
            return nullptr;
        }
        break;
    }
    // The same limit the decoders use is applied here to the announced size, so a huge header is
    // refused before any pixel buffer exists.
    if (!withinLimit(properties.pixelWidth, properties.pixelHeight)) {
        setError(error, "image size " + std::to_string(properties.pixelWidth) + " x " +
                            std::to_string(properties.pixelHeight) + " beyond the limit");
        return nullptr;
    }
    properties.orientation = impl->exif.orientation;
    // An EXIF thumbnail also counts as an embedded one, alongside HEIF and raw previews.
    properties.hasEmbeddedThumbnail = properties.hasEmbeddedThumbnail || !impl->exif.thumbnail.empty();
    impl->data = std::move(data);
    return std::shared_ptr<const ImageSource>(new ImageSource(std::move(impl), properties));
}

ImagePtr ImageSource::decode(DecodeSize size, std::string* error) const { return decodeReduced(size, false, error); }

ImagePtr ImageSource::decodeReduced(DecodeSize size, bool fast, std::string* error) const {
    const int w = _properties.pixelWidth, h = _properties.pixelHeight;
    int tw = w, th = h;
    // tw x th is the final size. JPEG uses it to choose a DCT scale, and the other formats decode
    // at full size (raw possibly at half) and are shrunk afterwards.
    targetSize(w, h, size, &tw, &th);
    const Bytes& data = _impl->data;
    std::optional<Raster> image;
    switch (_properties.format) {
    case ImageFormat::JPEG:
        image = decodeJpeg(data, tw, th, fast, error);
        break;
    case ImageFormat::GIF:
        image = decodeGif(data, error);
        break;
    case ImageFormat::HEIF: {
        HeifFile heif;
        if (heif.open(data, error)) image = decodeHeifHandle(heif.primary, error);
        break;
    }
    case ImageFormat::CameraRaw: {
        RawFile raw;
        if (!raw.open(data, error)) break;
        auto& params = raw.processor.imgdata.params;
        params.output_bps = 8;
        // 8 bits per channel and camera white balance are requested, because rasterFromProcessed
        // accepts only 8-bit output.
        params.use_camera_wb = 1;
        // Half-size demosaicing is four times less work and still large enough.
        if (tw * 2 <= w && th * 2 <= h) params.half_size = 1;
        if (raw.processor.unpack() != LIBRAW_SUCCESS || raw.processor.dcraw_process() != LIBRAW_SUCCESS) {
            setError(error, "camera raw decode failed");
            break;
        }
        int status = 0;
        libraw_processed_image_t* processed = raw.processor.dcraw_make_mem_image(&status);
        image = rasterFromProcessed(processed);
        // The processed buffer is freed whether or not the conversion succeeded;
        // rasterFromProcessed has already copied the pixels.
        LibRaw::dcraw_clear_mem(processed);
        if (!image) setError(error, "camera raw decode gave no pixels");
        break;
    }
    default: {
        // A one-row Mat over the encoded bytes lets imdecode read them without a copy.
        cv::Mat encoded(1, static_cast<int>(data.size()), CV_8UC1, const_cast<std::uint8_t*>(data.data()));
        cv::Mat decoded;
        try {
            // IGNORE_ORIENTATION keeps the stored orientation, so it is applied only once, from
            // the orientation property.
            decoded = cv::imdecode(encoded, cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);
        } catch (const cv::Exception& e) {
            setError(error, std::string("decode failed: ") + e.what());
        }
        image = matToRaster(decoded);
        // The decoded Mat is freed before the shrink, so it and the RGBA raster exist together
        // only during the conversion.
        decoded.release();
        if (!image && error && error->empty()) setError(error, "decode failed");
        break;
    }
    }
    if (!image) {
        if (error && error->empty()) *error = "decode failed";
        return nullptr;
    }
    // The decoders report what they decoded; it must be the announced picture.
    const bool reducedByDecoder = _properties.format == ImageFormat::JPEG;
    if (!reducedByDecoder && (image->width != w || image->height != h)) {
        // Half-size raw decoding, or a container whose header and data differ.
        if (_properties.format != ImageFormat::CameraRaw && _properties.format != ImageFormat::HEIF) {
            setError(error, "decoded size differs from the header");
            return nullptr;
        }
    }
    // The extent stays the header's w x h whatever size was decoded, so geometry taken from it
    // matches a full decode.
    shrinkInPlace(*image, tw, th);
    return std::make_shared<const Image>(
        std::move(*image).toImage().withExtent(w, h).withOrientation(EffectiveOrientation(_properties.orientation)));
}

ImagePtr ImageSource::decodeUpright(DecodeSize size, std::string* error) const {
    ImagePtr stored = decode(size, error);
    if (!stored) return nullptr;
    // The turn is the orientation property that decodeReduced set from the file.
    return std::make_shared<const Image>(ApplyOrientation(*stored, stored->orientation()));
}

ImagePtr ImageSource::thumbnail(int maxPixelSize, std::string* error) const {
    if (maxPixelSize <= 0) {
        setError(error, "no thumbnail size");
        return nullptr;
    }
    std::optional<Image> stored;  // not yet turned
    // turn starts as the file's orientation; only a camera raw preview replaces it with the raw
    // file's flip.
    int turn = orientation();
    const Bytes& data = _impl->data;
    // Order of preference: the EXIF thumbnail, then a HEIF thumbnail, then a camera raw preview,
    // and only then a reduced decode of the main picture.
    if (!_impl->exif.thumbnail.empty()) {
        // The small picture kept in the file's EXIF data (IFD1) shares the main
        // picture's orientation.
        if (auto thumb = createWithData(_impl->exif.thumbnail, {}, nullptr);
            thumb && thumb->properties().format == ImageFormat::JPEG) {
            // The EXIF thumbnail is parsed as a source of its own, and only a JPEG one is used,
            // decoded fast to about maxPixelSize.
            if (ImagePtr decoded = thumb->decodeReduced({maxPixelSize, maxPixelSize}, true, nullptr)) stored = *decoded;
        }
    } else if (_properties.format == ImageFormat::HEIF && _properties.hasEmbeddedThumbnail) {
        HeifFile heif;
        heif_item_id id = 0;
        heif_image_handle* handle = nullptr;
        // Only the first thumbnail ID is used, and its handle is released after the decode
        // whatever the result.
        if (heif.open(data, nullptr) && heif_image_handle_get_list_of_thumbnail_IDs(heif.primary, &id, 1) == 1 &&
            heif_image_handle_get_thumbnail(heif.primary, id, &handle).code == heif_error_Ok) {
            if (auto raster = decodeHeifHandle(handle, nullptr)) stored = std::move(*raster).toImage();
            heif_image_handle_release(handle);
        }
    } else if (_properties.format == ImageFormat::CameraRaw && _properties.hasEmbeddedThumbnail) {
        RawFile raw;
        if (raw.open(data, nullptr) && raw.processor.unpack_thumb() == LIBRAW_SUCCESS) {
            const auto& t = raw.processor.imgdata.thumbnail;
            // A JPEG preview goes through createWithData like any file; a bitmap preview comes out
            // of LibRaw as processed RGB.
            if (t.tformat == LIBRAW_THUMBNAIL_JPEG && t.thumb && t.tlength > 0) {
                Bytes jpeg(reinterpret_cast<const std::uint8_t*>(t.thumb),
                           reinterpret_cast<const std::uint8_t*>(t.thumb) + t.tlength);
                if (auto thumb = createWithData(std::move(jpeg), {}, nullptr);
                    thumb && thumb->properties().format == ImageFormat::JPEG)
                    if (ImagePtr decoded = thumb->decodeReduced({maxPixelSize, maxPixelSize}, true, nullptr))
                        stored = *decoded;
            } else if (t.tformat == LIBRAW_THUMBNAIL_BITMAP) {
                int status = 0;
                libraw_processed_image_t* processed = raw.processor.dcraw_make_mem_thumb(&status);
                if (auto raster = rasterFromProcessed(processed)) stored = std::move(*raster).toImage();
                LibRaw::dcraw_clear_mem(processed);
            }
            // The preview is stored unturned; the raw file's flip turns it.
            if (stored) turn = raw.orientation();
        }
    }
    // Fallback: the main picture itself, decoded fast at about the thumbnail size.
    if (!stored) {
        ImagePtr decoded = decodeReduced({maxPixelSize, maxPixelSize}, true, error);
        if (!decoded) return nullptr;
        stored = *decoded;
    }
    int tw = 0, th = 0;
    // An embedded preview may be larger than asked: a 1600 x 1200 preview with maxPixelSize 200
    // becomes 200 x 150, while a decode already at that size passes through resized unchanged.
    targetSize(stored->width(), stored->height(), {maxPixelSize, maxPixelSize}, &tw, &th);
    Image small = resized(*stored, tw, th);
    // A thumbnail's extent is its own pixel size, not the original picture's size.
    small = small.withExtent(small.width(), small.height());
    // The turn comes last, on the small copy, so the rotation touches only a few pixels.
    return std::make_shared<const Image>(ApplyOrientation(small, turn));
}

}  // namespace platform
