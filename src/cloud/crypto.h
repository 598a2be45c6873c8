#pragma once
// Digests used by request signing and payload integrity. Pure functions,
// safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

namespace unicorn::cloud {

std::string sha256(std::string_view data);                             // 32 raw bytes
std::string sha256_hex(std::string_view data);                         // lower-case hex
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string md5_base64(std::string_view data);                         // Content-MD5 form
std::string hex_encode(std::string_view bytes);                        // lower-case hex
std::uint32_t crc32(std::string_view data);                            // IEEE 802.3, as zlib

// HMAC-SHA256 under one key, set up once: each mac() then costs the hashing
// of `data` only. One object is for one thread at a time.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string_view key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  std::string mac(std::string_view data) const;  // 32 raw bytes, as hmac_sha256(key, data)

 private:
  evp_mac_ctx_st* ctx_;
};

}  // namespace unicorn::cloud
