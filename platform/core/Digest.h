#pragma once
// Message digests and base64 on OpenSSL libcrypto.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::array<std::uint8_t, 16> MD5(std::string_view data);
std::string MD5Hex(std::string_view data);  // 32 lowercase hex digits

std::string Base64Encode(std::string_view data);
// nullopt on characters outside the alphabet or bad padding.
std::optional<std::string> Base64Decode(std::string_view text);

// Compares in time independent of where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace platform
