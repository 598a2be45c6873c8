// Error texts from S3's XML and DynamoDB's JSON error bodies.

#include <gtest/gtest.h>

#include "cloud/errors.h"

namespace {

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
      {"unknown status, no phrase", 599, "", "", "An error occurred (599) when calling the PutObject operation: Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cloud::xml_error_text("PutObject", c.status, c.reason, c.body), c.text);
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
       "An error occurred (ResourceNotFoundException) when calling the PutItem operation: Requested resource not found"},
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
      {"JSON but not an object", 400, "[1,2]", "An error occurred (400) when calling the PutItem operation: Bad Request"},
      {"object without type", 413, R"({"message":"too big"})",
       "An error occurred (413) when calling the PutItem operation: Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cloud::json_error_text("PutItem", c.status, "", c.body), c.text);
  }
}

}  // namespace
