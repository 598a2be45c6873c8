// SigV4 against AWS's published vectors: the SigV4 test suite (both of its
// layouts) and the S3 documentation's worked examples.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/crypto.h"
#include "cloud/sigv4.h"
#include "cloud/url.h"
#include "cloud_test_support.h"

namespace {

namespace fs = std::filesystem;
using unicorn::cloud::Credentials;
using unicorn::cloud::Header;
using unicorn::cloud::SigningRequest;
using unicorn::cloud::SigningRules;
using unicorn::cloud::SigningScope;

const fs::path SUITE_DIR = fs::path(UNICORN_TEST_DATA_DIR) / "aws" / "sigv4";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A raw request as the suite writes it: request line, headers (indented
// lines continue the previous header), blank line, body. The request line
// is split at its first and last space, so a path with a space survives.
SigningRequest parse_raw_request(const std::string& raw) {
  SigningRequest req;
  std::size_t pos = raw.find('\n');
  const std::string line = raw.substr(0, pos);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  req.method = line.substr(0, first);
  std::string target = line.substr(first + 1, last - first - 1);
  if (const auto q = target.find('?'); q != std::string::npos) {
    std::string query = target.substr(q + 1);
    target.resize(q);
    std::size_t i = 0;
    while (i <= query.size()) {
      std::size_t j = query.find('&', i);
      if (j == std::string::npos) j = query.size();
      const std::string pair = query.substr(i, j - i);
      const auto eq = pair.find('=');
      req.query.emplace_back(cloud_test::percent_decoded(pair.substr(0, eq)),
                             eq == std::string::npos ? "" : cloud_test::percent_decoded(pair.substr(eq + 1)));
      i = j + 1;
    }
  }
  req.path = target;
  std::string body;
  while (pos != std::string::npos) {
    const std::size_t start = pos + 1;
    pos = raw.find('\n', start);
    const std::string h = raw.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (h.empty()) {
      body = pos == std::string::npos ? "" : raw.substr(pos + 1);
      break;
    }
    if ((h[0] == ' ' || h[0] == '\t') && !req.headers.empty()) {
      req.headers.back().value += "\n" + h;
      continue;
    }
    const auto colon = h.find(':');
    req.headers.push_back(Header{h.substr(0, colon), h.substr(colon + 1)});
  }
  req.payload_sha256 = unicorn::cloud::sha256_hex(body);
  return req;
}

// ---------------------------------------------------------------------------
// aws4_testsuite: .req -> .creq, .sts, .authz

TEST(Sigv4, Aws4TestSuite) {
  const fs::path dir = SUITE_DIR / "aws4_testsuite";
  std::vector<fs::path> cases;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".req") cases.push_back(entry.path());
  }
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty()) << dir;

  // The reference SDK skips the repeated-key query cases and
  // normalize-path/get-space (its HTTP parser rejects the request line);
  // this signer sorts repeated keys by value and the parser above splits
  // the request line at its outer spaces, so every case runs.
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  for (const fs::path& req_path : cases) {
    const std::string name = fs::relative(req_path.parent_path(), dir).string();
    SCOPED_TRACE(name);
    fs::path base = req_path;
    base.replace_extension();
    const std::string expected_creq = read_text(base.string() + ".creq");

    // The session token, where a case uses one, is the one it expects signed.
    std::string token;
    if (const auto at = expected_creq.find("x-amz-security-token:"); at != std::string::npos) {
      const auto start = at + std::string("x-amz-security-token:").size();
      token = expected_creq.substr(start, expected_creq.find('\n', start) - start);
    }
    SigningRequest req = parse_raw_request(read_text(req_path));
    const SigningScope scope{"20150830T123600Z", "us-east-1", "service"};
    const auto parts = unicorn::cloud::sign_request(req, Credentials{"AKIDEXAMPLE", secret, token, {}}, scope,
                                                    unicorn::cloud::STANDARD_SIGNING);
    EXPECT_EQ(parts.canonical_request, expected_creq);
    EXPECT_EQ(parts.string_to_sign, read_text(base.string() + ".sts"));
    EXPECT_EQ(parts.authorization, read_text(base.string() + ".authz"));
  }
}

// ---------------------------------------------------------------------------
// aws-c-auth layout: request.txt + context.json -> header-* results. Its
// "-unnormalized" cases sign the path as written, S3's rule.

TEST(Sigv4, AwsCAuthSuite) {
  const fs::path dir = SUITE_DIR / "aws-c-auth-v4";
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_directory()) cases.push_back(entry.path());
  }
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty()) << dir;

  for (const fs::path& c : cases) {
    SCOPED_TRACE(c.filename().string());
    const boost::json::object ctx = boost::json::parse(read_text(c / "context.json")).as_object();
    const auto& creds = ctx.at("credentials").as_object();
    Credentials credentials{std::string(creds.at("access_key_id").as_string()),
                            std::string(creds.at("secret_access_key").as_string()),
                            "",
                            {}};
    // "omit_session_token" cases add the token after signing, outside the
    // signature; this signer always signs it, so they run without one.
    const auto* omit = ctx.if_contains("omit_session_token");
    if (const auto* t = creds.if_contains("token"); t && !(omit && omit->as_bool())) {
      credentials.session_token = std::string(t->as_string());
    }
    const SigningRules rules{ctx.at("normalize").as_bool(), true, ctx.at("sign_body").as_bool()};
    SigningRequest req = parse_raw_request(read_text(c / "request.txt"));
    const SigningScope scope{"20150830T123600Z", std::string(ctx.at("region").as_string()),
                             std::string(ctx.at("service").as_string())};
    const auto parts = unicorn::cloud::sign_request(req, credentials, scope, rules);
    EXPECT_EQ(parts.canonical_request, read_text(c / "header-canonical-request.txt"));
    EXPECT_EQ(parts.string_to_sign, read_text(c / "header-string-to-sign.txt"));
    const std::string signature = read_text(c / "header-signature.txt");
    EXPECT_TRUE(parts.authorization.ends_with("Signature=" + signature)) << parts.authorization;
  }
}

TEST(Sigv4, SigningKeys) {
  static const struct {
    const char* name;
    const char* secret;
    SigningScope scope;
    const char* key_hex;
  } cases[] = {
      {"suite",
       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       {"20150830T123600Z", "us-east-1", "service"},
       "938127b5336810ddb6a5d6af445fcac9e371f9ed418ed386b022aed82901be75"},
      {"s3 docs",
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       {"20130524T000000Z", "us-east-1", "s3"},
       "dbb893acc010964918f1fd433add87c70e8b0db6be30c1fbeafefa5ec6ba8378"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::cloud::hex_encode(unicorn::cloud::signing_key(c.secret, c.scope)), c.key_hex);
  }
}

// ---------------------------------------------------------------------------
// The S3 API reference's worked examples (header-based, single chunk, and
// the chunked upload's seed signature).

TEST(Sigv4, S3DocumentationExamples) {
  static const struct {
    const char* name;
    SigningRequest request;
    const char* canonical_request;
    const char* string_to_sign;
    const char* authorization;
  } cases[] = {
      {"GET Object",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}},
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object, key with '$' encoded once",
       {"PUT",
        "/" + unicorn::cloud::encode_s3_key("test$file.text"),
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        unicorn::cloud::sha256_hex("Welcome to Amazon S3.")},
       "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
       "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket lifecycle, empty query value",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"}},
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
       "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"List Objects, query sorted by name",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}},
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"chunked upload seed, path-style",
       {"PUT",
        "/examplebucket/chunkObject.txt",
        {},
        {{"Host", "s3.amazonaws.com"},
         {"Content-Encoding", "aws-chunked"},
         {"Content-Length", "66824"},
         {"x-amz-decoded-content-length", "66560"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
       "PUT\n/examplebucket/chunkObject.txt\n\ncontent-encoding:aws-chunked\ncontent-length:66824\n"
       "host:s3.amazonaws.com\nx-amz-content-sha256:STREAMING-AWS4-HMAC-SHA256-PAYLOAD\n"
       "x-amz-date:20130524T000000Z\nx-amz-decoded-content-length:66560\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
       "content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;x-amz-decoded-content-length;"
       "x-amz-storage-class\nSTREAMING-AWS4-HMAC-SHA256-PAYLOAD",
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "cee3fed04b70f867d036f722359b0b1f2f0e5dc0efadbc082b76c4c60e316455",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
       "x-amz-decoded-content-length;x-amz-storage-class,"
       "Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"},
  };
  const Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigningRequest req = c.request;
    const auto parts = unicorn::cloud::sign_request(req, credentials, {"20130524T000000Z", "us-east-1", "s3"},
                                                    unicorn::cloud::S3_SIGNING);
    EXPECT_EQ(parts.canonical_request, c.canonical_request);
    EXPECT_EQ(parts.string_to_sign, c.string_to_sign);
    // The documentation prints the header without the spaces after commas.
    std::string authorization = parts.authorization;
    for (auto at = authorization.find(", "); at != std::string::npos; at = authorization.find(", ")) {
      authorization.erase(at + 1, 1);
    }
    EXPECT_EQ(authorization, c.authorization);
    EXPECT_EQ(std::count_if(req.headers.begin(), req.headers.end(),
                            [](const Header& h) { return h.name == "Authorization"; }),
              1);
  }
}

// S3 signs the path exactly as sent; other services normalise and encode
// it again.
TEST(Sigv4, CanonicalUriRules) {
  static const struct {
    const char* name;
    const char* path;
    const char* s3;
    const char* standard;
  } cases[] = {
      {"encoded key kept as is", "/dir/a%20b%2Bc%24%3D%C3%A9.txt", "/dir/a%20b%2Bc%24%3D%C3%A9.txt",
       "/dir/a%2520b%252Bc%2524%253D%25C3%25A9.txt"},
      {"double slash kept for S3", "/my-object//example//photo.user", "/my-object//example//photo.user",
       "/my-object/example/photo.user"},
      {"dot segments kept for S3", "/b/./a/../k.txt", "/b/./a/../k.txt", "/b/k.txt"},
      {"dot-only key", "/b/..txt", "/b/..txt", "/b/..txt"},
      {"empty path", "", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::cloud::canonical_uri(c.path, unicorn::cloud::S3_SIGNING), c.s3);
    EXPECT_EQ(unicorn::cloud::canonical_uri(c.path, unicorn::cloud::STANDARD_SIGNING), c.standard);
  }
}

TEST(Sigv4, S3KeyEncoding) {
  static const struct {
    const char* name;
    std::string key;
    const char* encoded;
  } cases[] = {
      {"documented example", "dir/a b+c$=\xC3\xA9.txt", "dir/a%20b%2Bc%24%3D%C3%A9.txt"},
      {"unreserved kept", "AZaz09-_.~", "AZaz09-_.~"},
      {"sub-delims and percent", "+%~*'()=&?!,;:@#[]", "%2B%25~%2A%27%28%29%3D%26%3F%21%2C%3B%3A%40%23%5B%5D"},
      {"quote and space", "say \"hi\".txt", "say%20%22hi%22.txt"},
      {"emoji as UTF-8", "\xF0\x9F\xA6\x84.txt", "%F0%9F%A6%84.txt"},
      {"NUL byte", std::string("a\0b", 3), "a%00b"},
      {"empty name", ".txt", ".txt"},
      {"already encoded text is encoded again", "%41", "%2541"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::cloud::encode_s3_key(c.key), c.encoded);
  }
}

TEST(Sigv4, SessionTokenIsSignedAndReplacesAnEarlierOne) {
  SigningRequest req{
      "POST", "/", {}, {{"Host", "h"}, {"x-amz-security-token", "stale"}}, unicorn::cloud::sha256_hex("")};
  const auto parts = unicorn::cloud::sign_request(req, Credentials{"AK", "SK", "TOKEN", {}},
                                                  {"20150830T123600Z", "us-east-1", "dynamodb"},
                                                  unicorn::cloud::STANDARD_SIGNING);
  EXPECT_NE(parts.canonical_request.find("\nx-amz-security-token:TOKEN\n"), std::string::npos);
  EXPECT_NE(parts.authorization.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos);
  EXPECT_EQ(std::count_if(
                req.headers.begin(), req.headers.end(),
                [](const Header& h) { return h.name == "X-Amz-Security-Token" || h.name == "x-amz-security-token"; }),
            1);
  EXPECT_EQ(parts.authorization.find("TOKEN"), std::string::npos);
}

TEST(Sigv4, AmzDate) {
  // One thread, seconds in turn: each gets its own text, not the last one's.
  static const struct {
    std::time_t when;
    const char* text;
  } cases[] = {
      {1440938160, "20150830T123600Z"}, {1440938160, "20150830T123600Z"}, {1440938161, "20150830T123601Z"},
      {1440938160, "20150830T123600Z"}, {0, "19700101T000000Z"},          {1440979199, "20150830T235959Z"},
      {1440979200, "20150831T000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicorn::cloud::amz_date(unicorn::cloud::Clock::from_time_t(c.when)), c.text) << c.when;
    EXPECT_EQ(unicorn::cloud::amz_date(unicorn::cloud::Clock::from_time_t(c.when) + std::chrono::milliseconds(999)),
              c.text)
        << c.when;
  }
}

}  // namespace

namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(unicorn::cloud::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(unicorn::cloud::md5_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(unicorn::cloud::md5_base64("Welcome to Amazon S3."), "1EfQ6PKJ8WoS/2AnznfCWA==");
  EXPECT_EQ(unicorn::cloud::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(unicorn::cloud::crc32("{}"), 2745614147u);
}

}  // namespace
