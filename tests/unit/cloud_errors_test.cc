// Error texts from S3's XML and DynamoDB's JSON error bodies, and what a cloud call masks in them.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "cloud/call_secrets.h"
#include "cloud/credentials.h"
#include "cloud/errors.h"
#include "util/log_text.h"
#include "util/redaction.h"

namespace {

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(CloudErrors, S3XmlBodies) {
  static const struct {
    const char* name;
    long status;
    const char* reason;
    std::string body;
    const char* text;
  } cases[] = {
      {"code and message", 404, "Not Found",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchBucket</Code>"
       "<Message>The specified bucket does not exist</Message><BucketName>b</BucketName></Error>",
       "An error occurred (NoSuchBucket) when calling the PutObject operation: The specified bucket does not exist"},
      {"entities decoded", 400, "Bad Request",
       "<Error><Code>InvalidDigest</Code><Message>The Content-MD5 &amp; body &lt;differ&gt; &#233;&#x1F984;</Message>"
       "</Error>",
       "An error occurred (InvalidDigest) when calling the PutObject operation: The Content-MD5 & body <differ> "
       "\xC3\xA9\xF0\x9F\xA6\x84"},
      {"code without message", 403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>",
       "An error occurred (AccessDenied) when calling the PutObject operation: Forbidden"},
      {"empty body", 500, "Internal Server Error", "",
       "An error occurred (500) when calling the PutObject operation: Internal Server Error"},
      {"HTML from a proxy", 502, "Bad Gateway", "<html><body>bad gateway</body></html>",
       "An error occurred (502) when calling the PutObject operation: Bad Gateway"},
      {"truncated XML", 503, "Slow Down", "<Error><Code>SlowDown",
       "An error occurred (503) when calling the PutObject operation: Service Unavailable"},
      {"unknown status keeps the server's phrase", 599, "Custom Trouble", "",
       "An error occurred (599) when calling the PutObject operation: Custom Trouble"},
      {"unknown status, no phrase", 599, "", "",
       "An error occurred (599) when calling the PutObject operation: Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::cloud::xml_error_text("PutObject", c.status, c.reason, c.body), c.text);
  }
}

TEST(CloudErrors, JsonBodies) {
  static const struct {
    const char* name;
    long status;
    std::string body;
    const char* text;
  } cases[] = {
      {"namespaced type, lower-case message", 400,
       R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"Requested resource not found"})",
       "An error occurred (ResourceNotFoundException) when calling the PutItem operation: Requested resource not "
       "found"},
      {"capitalised Message", 400,
       R"({"__type":"com.amazon.coral.validate#ValidationException","Message":"One or more parameter values were invalid"})",
       "An error occurred (ValidationException) when calling the PutItem operation: One or more parameter values were "
       "invalid"},
      {"bare type", 400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})",
       "An error occurred (ThrottlingException) when calling the PutItem operation: Rate exceeded"},
      {"type with a colon suffix", 400,
       R"({"__type":"com.amazon.coral.service#UnrecognizedClientException:http://internal","message":"bad token"})",
       "An error occurred (UnrecognizedClientException) when calling the PutItem operation: bad token"},
      {"type without message", 400, R"({"__type":"x#InternalFailure"})",
       "An error occurred (InternalFailure) when calling the PutItem operation: Bad Request"},
      {"empty body", 500, "", "An error occurred (500) when calling the PutItem operation: Internal Server Error"},
      {"not JSON", 503, "<html>down</html>",
       "An error occurred (503) when calling the PutItem operation: Service Unavailable"},
      {"JSON but not an object", 400, "[1,2]",
       "An error occurred (400) when calling the PutItem operation: Bad Request"},
      {"object without type", 413, R"({"message":"too big"})",
       "An error occurred (413) when calling the PutItem operation: Request Entity Too Large"},
      // Read as a tree reads them: the last of a repeated key, top level only.
      {"repeated type, the last counts", 400, R"({"__type":"x#First","message":"m","__type":"x#Second"})",
       "An error occurred (Second) when calling the PutItem operation: m"},
      {"repeated type, the last not a string", 400, R"({"__type":"x#First","message":"m","__type":7})",
       "An error occurred (400) when calling the PutItem operation: Bad Request"},
      {"message not a string, Message is", 400, R"({"__type":"x#E","message":[1],"Message":"said"})",
       "An error occurred (E) when calling the PutItem operation: said"},
      {"escaped key", 400, R"({"__t\u0079pe":"x#Escaped","m\u0065ssage":"hi"})",
       "An error occurred (Escaped) when calling the PutItem operation: hi"},
      {"type nested, not at the top", 400, R"({"error":{"__type":"x#Nested","message":"m"}})",
       "An error occurred (400) when calling the PutItem operation: Bad Request"},
      {"tiny arrays beside", 400,
       R"({"__type":"x#Big","pad":[)" + repeated("[0],", 100000) + R"([0]],"message":"after them"})",
       "An error occurred (Big) when calling the PutItem operation: after them"},
      {"nested past 32 levels", 400, R"({"__type":"x#Deep","pad":)" + std::string(40, '[') + std::string(40, ']') + "}",
       "An error occurred (400) when calling the PutItem operation: Bad Request"},
      {"text after the object", 400, R"({"__type":"x#E"} x)",
       "An error occurred (400) when calling the PutItem operation: Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::cloud::json_error_text("PutItem", c.status, "", c.body), c.text);
  }
}

}  // namespace

namespace {

// What DynamoDB (and the verifying proxy) answer to a bad signature: the
// message ends with the canonical request, session token included.
const std::string CANONICAL_MESSAGE =
    "The request signature we calculated does not match the signature you provided. Check your AWS Secret Access "
    "Key and signing method. Consult the service documentation for details.\n\nThe Canonical String for this "
    "request should have been\n'POST\n/\n\nhost:127.0.0.1:4566\nx-amz-date:20240501T120000Z\n"
    "x-amz-security-token:IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJHMEUCIQ\n\n"
    "host;x-amz-date;x-amz-security-token\ne3b0c44298fc1c149afbf4c8996fb924'\n\nThe String-to-Sign should have "
    "been\n'AWS4-HMAC-SHA256\n20240501T120000Z\n20240501/us-east-1/dynamodb/aws4_request\nabc'\n";

TEST(CloudErrors, SigningDetailsAreCut) {
  static const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"canonical request and string to sign", CANONICAL_MESSAGE,
       "The request signature we calculated does not match the signature you provided. Check your AWS Secret Access "
       "Key and signing method. Consult the service documentation for details."},
      {"string to sign alone", "Bad.\nThe String-to-Sign should have been\n'AWS4'", "Bad."},
      {"other case", "Bad. the canonical string for this request should have been 'x'", "Bad."},
      {"only the details", "The Canonical String for this request should have been 'x'", ""},
      {"nothing to cut", "Signature expired.", "Signature expired."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::cloud::without_signing_details(c.in), c.out);
  }
}

TEST(CloudErrors, SignatureErrorsNeverQuoteTheCanonicalRequest) {
  const std::string body = boost::json::serialize(boost::json::object{
      {"__type", "com.amazon.coral.service#InvalidSignatureException"}, {"message", CANONICAL_MESSAGE}});
  const std::string text = unicorn::cloud::json_error_text("PutItem", 400, "Bad Request", body);
  EXPECT_EQ(text,
            "An error occurred (InvalidSignatureException) when calling the PutItem operation: The request "
            "signature we calculated does not match the signature you provided. Check your AWS Secret Access "
            "Key and signing method. Consult the service documentation for details.");
  // A message that is nothing but the details: the status stands in.
  EXPECT_EQ(
      unicorn::cloud::xml_error_text("PutObject", 403, "Forbidden",
                                     "<Error><Code>SignatureDoesNotMatch</Code><Message>The String-to-Sign should have "
                                     "been AWS4-HMAC-SHA256</Message></Error>"),
      "An error occurred (SignatureDoesNotMatch) when calling the PutObject operation: Forbidden");
}

// A call masks its credentials' secret access key and session token, never
// the access key id.
TEST(CloudErrors, CredentialSecretsAreTheKeyAndTheToken) {
  static const struct {
    const char* name;
    unicorn::cloud::Credentials credentials;
    std::string in;
    std::string out;
  } cases[] = {
      {"key and token",
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "FQoGZXIvYXdzEJr+token/abc=", std::nullopt},
       "Credential=AKIDEXAMPLE/20240501 key wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY token FQoGZXIvYXdzEJr+token/abc=",
       "Credential=AKIDEXAMPLE/20240501 key **** token ****"},
      {"no token",
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", std::nullopt},
       "AKIDEXAMPLE wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       "AKIDEXAMPLE ****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::cloud::credential_secrets(c.credentials).redact(c.in), c.out);
  }
}

// A proxy's user information is masked wherever a text quotes it, as the
// URL spells it or decoded; a proxy without any masks nothing.
TEST(CloudErrors, ProxyUserInformationIsMasked) {
  static const struct {
    const char* name;
    std::string url, quoted, masked;
  } cases[] = {
      {"user and password", "http://proxyuser:Pr0xySecret@10.0.0.1:3128", "407 for proxyuser Pr0xySecret",
       "407 for **** ****"},
      {"percent-encoded password, quoted decoded", "http://proxyuser:pa%40ss%3Aword@proxy:3128/",
       "refused proxyuser pa@ss:word", "refused **** ****"},
      {"no scheme", "proxyuser:Pr0xySecret@proxy:3128", "bad Pr0xySecret", "bad ****"},
      {"socks, password only", "socks5h://:Pr0xySecret@proxy", "bad Pr0xySecret", "bad ****"},
      {"no user information", "http://proxy:3128", "proxy:3128 refused", "proxy:3128 refused"},
      {"an @ in the path only", "http://proxy:3128/a@Pr0xySecret", "Pr0xySecret", "Pr0xySecret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::cloud::proxy_secrets({c.url}).redact(c.quoted), c.masked);
    EXPECT_EQ(unicorn::Secrets().add(unicorn::cloud::proxy_secrets({c.url})).redact(c.quoted), c.masked);
  }
}

// An 8 MiB S3 <Message> becomes an error text of about 1 KiB once masked.
TEST(CloudErrors, HugeMessagesAreBoundedOnceMasked) {
  const unicorn::Secrets secrets = unicorn::Secrets().add("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  const std::string huge = "<Error><Code>InternalError</Code><Message>" + std::string(8u << 20, '\x9b') +
                           "</Message></Error>";
  const std::string text =
      secrets.redact(unicorn::cloud::xml_error_text("PutObject", 500, "Internal Server Error", huge));
  EXPECT_LE(text.size(), unicorn::MAX_OUTSIDE_TEXT + 40);
  EXPECT_TRUE(text.starts_with("An error occurred (InternalError) when calling the PutObject operation: \x9b"));
  EXPECT_TRUE(text.ends_with(" ... (cut: 8388680 bytes in all)")) << text.substr(text.size() - 40);
}

}  // namespace
