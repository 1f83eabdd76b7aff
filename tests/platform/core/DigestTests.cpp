/*
 * Tests the digest and encoding helpers: MD5 against fixed vectors as hex and raw bytes, Base64
 * round trips and rejection of malformed text, and an equality check that must tell apart both
 * content and length.
 */
#include <gtest/gtest.h>

#include "platform/core/Digest.h"

namespace {

TEST(Digest, MD5MatchesTheReferenceVectors) {
    // The test suite of RFC 1321, appendix A.5.
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(platform::MD5Hex(input), expected) << input;
    // MD5 returns raw bytes; the first byte for abc matches the first two hex digits of its vector
    // above.
    EXPECT_EQ(platform::MD5("abc")[0], 0x90);
}

TEST(Digest, Base64RoundTripsEveryLengthAndByte) {
    std::string data;
    // Each pass encodes the bytes built so far, covering lengths 0 to 259 and so every length mod
    // 3; since 7 shares no factor with 256, i * 7 reaches every byte value.
    for (int i = 0; i < 260; ++i) {
        auto encoded = platform::Base64Encode(data);
        // Padded output is always whole groups of four characters.
        EXPECT_EQ(encoded.size() % 4, 0u);
        auto decoded = platform::Base64Decode(encoded);
        ASSERT_TRUE(decoded) << i;
        EXPECT_EQ(*decoded, data);
        data += static_cast<char>(i * 7);
    }
    // RFC 4648 section 10.
    EXPECT_EQ(platform::Base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(platform::Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(platform::Base64Encode("f"), "Zg==");
}

TEST(Digest, Base64RefusesMalformedText) {
    const char* cases[] = {
        "Zm9",       // length not a multiple of four
        "Zm9v!mFy",  // outside the alphabet
        "Zg=a",      // data after padding
        "Zg==Zm9v",  // padding before the end
        "Z===",      // too much padding
        "Zh==",      // non-zero unused bits
        "Zm9=\n",    // stray line break
    };
    // Decode gives a falsy result rather than a partial decode for each case.
    for (const char* text : cases) EXPECT_FALSE(platform::Base64Decode(text)) << text;
}

TEST(Digest, ConstantTimeEqualsComparesContentAndLength) {
    EXPECT_TRUE(platform::ConstantTimeEquals("secret", "secret"));
    EXPECT_FALSE(platform::ConstantTimeEquals("secret", "secreT"));
    // Equal content up to the shorter length still differs when the lengths do.
    EXPECT_FALSE(platform::ConstantTimeEquals("secret", "secret2"));
    EXPECT_FALSE(platform::ConstantTimeEquals("", "x"));
}

}  // namespace
