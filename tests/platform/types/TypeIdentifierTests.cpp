/*
 * Checks the platform type-identifier helpers. Extensions map to identifiers regardless of case,
 * and identifiers conform upward through a hierarchy: a camera raw type is an image, and each
 * extension's type is data and an item. Extensions also map to MIME types, and the hierarchy can
 * be read in reverse to list the extensions of a type. An unknown extension gets a dyn. identifier
 * made from the extension itself.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/types/TypeIdentifier.h"

namespace {

using namespace platform;

TEST(TypeIdentifier, ExtensionsMapCaseInsensitivelyAndConform) {
    struct Case {
        const char* extension;
        const char* identifier;
        bool image;
        bool raw;
    } cases[] = {
        {"jpg", "public.jpeg", true, false},
        {"JPEG", "public.jpeg", true, false},
        {"png", "public.png", true, false},
        {"TIF", "public.tiff", true, false},
        {"heic", "public.heic", true, false},
        {"HEIF", "public.heif", true, false},
        {"psd", "com.adobe.photoshop-image", true, false},
        {"gif", "com.compuserve.gif", true, false},
        {"CR2", "com.canon.cr2-raw-image", true, true},
        {"nef", "com.nikon.raw-image", true, true},
        {"dng", "com.adobe.raw-image", true, true},
        {"pdf", "com.adobe.pdf", false, false},
        {"mp4", "public.mpeg-4", false, false},
        {"xyz", "dyn.xyz", false, false},
    };
    // Each case must conform to public.data and public.item whatever its kind, including dyn.xyz
    // for the unknown extension.
    for (const auto& c : cases) {
        std::string type = TypeIdentifierForExtension(c.extension);
        EXPECT_EQ(type, c.identifier) << c.extension;
        EXPECT_EQ(TypeConformsTo(type, "public.image"), c.image) << c.extension;
        EXPECT_EQ(TypeConformsTo(type, "public.camera-raw-image"), c.raw) << c.extension;
        EXPECT_TRUE(TypeConformsTo(type, "public.data")) << c.extension;
        EXPECT_TRUE(TypeConformsTo(type, "public.item")) << c.extension;
    }
    EXPECT_FALSE(TypeConformsTo("public.image", "public.jpeg"));  // not the other way round
    // An identifier outside the table conforms to nothing, unlike the dyn. identifiers that
    // TypeIdentifierForExtension makes.
    EXPECT_FALSE(TypeConformsTo("no.such.type", "public.data"));
}

TEST(TypeIdentifier, MIMETypesFromTableAndSystem) {
    EXPECT_EQ(MIMETypeForExtension("JPG"), "image/jpeg");
    EXPECT_EQ(MIMETypeForExtension("mp4"), "video/mp4");
    EXPECT_EQ(MIMETypeForExtension("m4a"), "audio/mp4");
    EXPECT_EQ(MIMETypeForExtension("css"), "text/css");  // only in the system table
    // An unknown or empty extension gives no value rather than a generic type.
    EXPECT_FALSE(MIMETypeForExtension("no-such-extension"));
    EXPECT_FALSE(MIMETypeForExtension(""));
}

TEST(TypeIdentifier, ExtensionsConformingToImage) {
    auto images = ExtensionsConformingTo("public.image");
    for (const char* expected : {"jpg", "png", "heic", "psd", "cr2", "raf"}) {
        EXPECT_NE(std::find(images.begin(), images.end(), expected), images.end()) << expected;
    }
    // Membership is checked by exact string, so the list must hold lower-case extensions such as
    // cr2 and raf.
    EXPECT_EQ(std::find(images.begin(), images.end(), "pdf"), images.end());
    auto raws = ExtensionsConformingTo("public.camera-raw-image");
    EXPECT_EQ(std::find(raws.begin(), raws.end(), "jpg"), raws.end());
}

}  // namespace
