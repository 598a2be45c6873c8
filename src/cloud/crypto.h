#pragma once
// Digests used by request signing and payload integrity. Pure functions,
// safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace cloud {

std::string sha256(std::string_view data);                      // 32 raw bytes
std::string sha256_hex(std::string_view data);                  // lower-case hex
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string md5_base64(std::string_view data);                  // Content-MD5 form
std::string hex_encode(std::string_view bytes);                 // lower-case hex
std::uint32_t crc32(std::string_view data);                     // IEEE 802.3, as zlib

}  // namespace cloud
