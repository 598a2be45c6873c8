#include "cloud/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace unicorn::cloud {
namespace {

// OpenSSL 3 looks an algorithm up by name, under a process-wide lock, each
// time a one-shot call (EVP_Digest with EVP_sha256(), HMAC()) is given a
// legacy handle: with a few threads signing at once that lock costs more
// than the hashing. So the algorithms are fetched once, and each thread
// keeps its own contexts, re-initialised for every call.

struct md_ctx_free {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct mac_ctx_free {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;
using mac_ctx_ptr = std::unique_ptr<EVP_MAC_CTX, mac_ctx_free>;

// Fetched once and kept for the life of the process (never freed, so no
// exit-time ordering against OpenSSL's own clean-up).
const EVP_MD* fetched_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw std::runtime_error(std::string("OpenSSL has no ") + name);
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* const md = fetched_md("SHA256");
  return md;
}

const EVP_MD* md5_md() {
  static const EVP_MD* const md = fetched_md("MD5");
  return md;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  thread_local const md_ctx_ptr ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    throw std::runtime_error("OpenSSL digest failed");  // only on allocation failure
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// An HMAC-SHA256 context of this thread, its digest already set: a later
// EVP_MAC_init with only a key looks nothing up.
EVP_MAC_CTX* hmac_sha256_ctx() {
  thread_local const mac_ctx_ptr ctx = [] {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) throw std::runtime_error("OpenSSL has no HMAC");
    mac_ctx_ptr c(EVP_MAC_CTX_new(mac));
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (!c || EVP_MAC_CTX_set_params(c.get(), params) != 1) throw std::runtime_error("OpenSSL HMAC set-up failed");
    return c;
  }();
  return ctx.get();
}

}  // namespace

std::string sha256(std::string_view data) { return digest(sha256_md(), data); }

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  EVP_MAC_CTX* ctx = hmac_sha256_ctx();
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // A zero-length key must still be a key: HMAC treats it as all zeros.
  static const unsigned char NO_KEY = 0;
  const auto* k = key.empty() ? &NO_KEY : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx, k, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, out, &len, sizeof out) != 1) {
    throw std::runtime_error("OpenSSL HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

HmacSha256Key::HmacSha256Key(std::string_view key) : ctx_(EVP_MAC_CTX_dup(hmac_sha256_ctx())) {
  static const unsigned char NO_KEY = 0;
  const auto* k = key.empty() ? &NO_KEY : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx_ || EVP_MAC_init(ctx_, k, key.size(), nullptr) != 1) {
    EVP_MAC_CTX_free(ctx_);
    throw std::runtime_error("OpenSSL HMAC set-up failed");
  }
}

HmacSha256Key::~HmacSha256Key() { EVP_MAC_CTX_free(ctx_); }

std::string HmacSha256Key::mac(std::string_view data) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // Without a key, init starts over from the key set up above.
  if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx_, out, &len, sizeof out) != 1) {
    throw std::runtime_error("OpenSSL HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string md5_base64(std::string_view data) {
  const std::string raw = digest(md5_md(), data);
  unsigned char out[32];
  const int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 0x0F]);
  }
  return out;
}

std::uint32_t crc32(std::string_view data) {
  // 0 is zlib's initial value (what crc32_z(0, nullptr, 0) returns).
  return static_cast<std::uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace unicorn::cloud
