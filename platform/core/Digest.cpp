/*
 * Hashing and Base64 helpers. MD5 hashes in a single OpenSSL EVP_Digest call, and MD5Hex writes
 * the 16 bytes as 32 lowercase hex digits, high nibble first. Base64Encode packs every three bytes
 * into a 24-bit group and writes it as four 6-bit symbols, padding a short tail with '='.
 * Base64Decode reverses this and rejects text that is malformed or not in its single canonical
 * form. ConstantTimeEquals compares every shared byte and never stops at the first difference.
 */
#include "platform/core/Digest.h"

#include <openssl/evp.h>

namespace platform {

std::array<std::uint8_t, 16> MD5(std::string_view data) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

std::string MD5Hex(std::string_view data) {
    static const char kHex[] = "0123456789abcdef";
    auto digest = MD5(data);
    std::string text;
    text.reserve(32);
    for (std::uint8_t byte : digest) {
        // Byte 0x3c gives '3' and then 'c'.
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives a symbol's index in kAlphabet; any other character, '=' included, gives -1.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
    std::string out;
    // Each started group of three bytes becomes four symbols, so 4 bytes reserve (4+2)/3*4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Each char is cast to uint8_t first, so bytes above 0x7f can't sign-extend into the high
        // bits.
        std::uint32_t n = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8) | std::uint8_t(data[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    size_t rest = data.size() - i;
    // One leftover byte fills 8 of 12 bits, giving two symbols and "=="; "M" is 0x4D0000, which
    // gives "TQ==".
    if (rest == 1) {
        std::uint32_t n = std::uint8_t(data[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict RFC 4648 decoding: length a multiple of four, padding only at the end,
// and unused bits of the last symbol zero, so every text has one meaning.
std::optional<std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        // Padding is allowed only in the final group of four.
        bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // '=' may stand only in the third or fourth place of the last group.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                v[k] = 0;
            } else {
                if (padding) return std::nullopt;  // data after padding
                v[k] = valueOf(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += char((n >> 16) & 0xff);
        if (padding == 2) {
            // With two '=' only one byte is real, so the second symbol's low four bits must be
            // zero; "TR==" is rejected, while "TQ==" decodes to "M".
            if (n & 0xffff) return std::nullopt;
        } else {
            out += char((n >> 8) & 0xff);
            if (padding == 1) {
                // With one '=', the third symbol's low two bits must be zero.
                if (n & 0xff) return std::nullopt;
            } else {
                out += char(n & 0xff);
            }
        }
    }
    return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    // The length is not secret; the content is compared in full either way.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    // volatile makes every OR a real store, so the loop can't be turned into an early exit.
    volatile unsigned char accumulator = 0;
    for (size_t i = 0; i < n; ++i)
        accumulator = accumulator | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return (difference | accumulator) == 0;
}

}  // namespace platform
