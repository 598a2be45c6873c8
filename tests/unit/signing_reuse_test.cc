// The digests and the signer keep per-thread state between calls (contexts
// re-initialised for every call, derived signing keys). These tests mix
// calls that must not see each other's state: different algorithms and keys
// on one thread, and more signing scopes than a thread keeps keys for.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/crypto.h"
#include "cloud/sigv4.h"

namespace {

using unicorn::cloud::Credentials;
using unicorn::cloud::SigningRequest;
using unicorn::cloud::SigningScope;

struct HmacCase {
  const char* name;
  std::string key;
  std::string data;
  const char* hex;
};

// RFC 4231 cases 1, 2 and 6, and the empty key (which is a key of zeros).
const std::vector<HmacCase>& hmac_cases() {
  static const std::vector<HmacCase> cases = {
      {"rfc4231 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"empty key and data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"key longer than a block", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  return cases;
}

// Every HMAC case, each followed by an MD5 and a SHA-256 on the same thread:
// a context left keyed, or left set to the other algorithm, shows up here.
void check_interleaved() {
  for (int round = 0; round < 2; ++round) {
    for (const HmacCase& c : hmac_cases()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(unicorn::cloud::hex_encode(unicorn::cloud::hmac_sha256(c.key, c.data)), c.hex);
      EXPECT_EQ(unicorn::cloud::md5_base64("Welcome to Amazon S3."), "1EfQ6PKJ8WoS/2AnznfCWA==");
      EXPECT_EQ(unicorn::cloud::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
  }
}

TEST(CryptoReuse, AlgorithmsAndKeysInterleavedOnOneThread) { check_interleaved(); }

// A key set up once gives every case's MAC, again and again, whatever the
// thread's other HMAC calls did to their own context in between.
TEST(CryptoReuse, KeySetUpOnceServesManyMacs) {
  std::vector<std::unique_ptr<unicorn::cloud::HmacSha256Key>> keys;
  for (const HmacCase& c : hmac_cases()) keys.push_back(std::make_unique<unicorn::cloud::HmacSha256Key>(c.key));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < hmac_cases().size(); ++i) {
      const HmacCase& c = hmac_cases()[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(unicorn::cloud::hex_encode(keys[i]->mac(c.data)), c.hex);
      EXPECT_EQ(unicorn::cloud::hex_encode(unicorn::cloud::hmac_sha256("other key", c.data)),
                unicorn::cloud::hex_encode(unicorn::cloud::HmacSha256Key("other key").mac(c.data)));
      EXPECT_EQ(unicorn::cloud::hex_encode(keys[i]->mac(c.data)), c.hex);
    }
  }
}

TEST(CryptoReuse, EachThreadGetsItsOwnContexts) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(check_interleaved);
  for (auto& t : threads) t.join();
}

// Each signature must come from its own secret, day, region and service,
// whatever was signed before it on this thread. Six scopes differing in one
// part each, signed round-robin, are more than a thread keeps keys for.
TEST(Sigv4Reuse, SignaturesUseTheirOwnScopeAndSecret) {
  static const struct {
    const char* name;
    const char* secret;
    SigningScope scope;
  } cases[] = {
      {"base", "SECRET-A", {"20150830T123600Z", "us-east-1", "dynamodb"}},
      {"other secret", "SECRET-B", {"20150830T123600Z", "us-east-1", "dynamodb"}},
      {"other day", "SECRET-A", {"20150831T000001Z", "us-east-1", "dynamodb"}},
      {"same day, other time", "SECRET-A", {"20150830T235959Z", "us-east-1", "dynamodb"}},
      {"other region", "SECRET-A", {"20150830T123600Z", "eu-west-1", "dynamodb"}},
      {"other service", "SECRET-A", {"20150830T123600Z", "us-east-1", "s3"}},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SigningRequest req{"POST", "/", {}, {{"Host", "h"}}, unicorn::cloud::sha256_hex("{}")};
      const auto parts = unicorn::cloud::sign_request(req, Credentials{"AK", c.secret, "", {}}, c.scope,
                                                      unicorn::cloud::STANDARD_SIGNING);
      const std::string expected = unicorn::cloud::hex_encode(
          unicorn::cloud::hmac_sha256(unicorn::cloud::signing_key(c.secret, c.scope), parts.string_to_sign));
      EXPECT_TRUE(parts.authorization.ends_with("Signature=" + expected)) << parts.authorization;
    }
  }
}

}  // namespace
