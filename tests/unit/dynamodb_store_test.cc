// The DynamoDB step: the PutItem body, and the request and error texts as a
// loopback server sees and answers them.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "cloud/crypto.h"
#include "cloud/dynamodb_client.h"
#include "cloud_client_support.h"
#include "stores/cloud_config.h"
#include "stores/dynamodb_store.h"

namespace {

using cloud_test::LoopbackServer;

// Whatever the name holds, the body is one JSON object whose item's string
// is the name again, byte for byte; how the JSON writer escapes it is its
// own choice.
TEST(DynamoDbStore, PutItemBodyEscapesAnyName) {
  static const struct {
    const char* name;
    std::string unicorn;
  } cases[] = {
      {"plain", "Sparkle"},
      {"empty", ""},
      {"quotes and backslash", "say \"hi\" \\o/"},
      {"NUL byte", std::string("a\0b", 3)},
      {"control characters", "tab\tline\nbell\x07"},
      {"emoji, four bytes of UTF-8", "\xF0\x9F\xA6\x84"},
      {"JSON-looking text", R"(", "Item": {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = unicorn::put_item_body("Unicorns", c.unicorn);
    const boost::json::value doc = boost::json::parse(body);
    EXPECT_EQ(doc.at("TableName").as_string(), "Unicorns");
    const boost::json::string& s = doc.at("Item").at("name").at("S").as_string();
    EXPECT_EQ(std::string(s.data(), s.size()), c.unicorn);
    EXPECT_EQ(doc.as_object().size(), 2u);  // no condition, nothing else
  }
}

class DynamoDbStoreRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST_F(DynamoDbStoreRequests, SendsOneSignedPutItem) {
  const std::string answer = "{}";
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(
      200, "OK", answer, "x-amz-crc32: " + std::to_string(unicorn::cloud::crc32(answer)) + "\r\n")));
  const unicorn::DynamoDbStore store(std::make_shared<unicorn::cloud::DynamoDbClient>(
                                         cloud_test::loopback_config(server.url(), "TOKEN"), unicorn::CLOUD_CONFIG),
                                     "Unicorns");
  const std::string name("N\0\"\xF0\x9F\xA6\x84", 7);
  ASSERT_EQ(store.write(name), unicorn::StepResult::ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/");
  EXPECT_EQ(req.body, unicorn::put_item_body("Unicorns", name));
  EXPECT_EQ(req.header("X-Amz-Target"), "DynamoDB_20120810.PutItem");
  EXPECT_EQ(req.header("Content-Type"), "application/x-amz-json-1.0");
  EXPECT_FALSE(req.header("x-amz-content-sha256").has_value());
  const std::string auth = req.header("Authorization").value_or("");
  EXPECT_NE(
      auth.find("/us-east-1/dynamodb/aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;"
                "x-amz-target,"),
      std::string::npos)
      << auth;
  EXPECT_EQ(auth, cloud_test::expected_authorization(req, "dynamodb", unicorn::cloud::STANDARD_SIGNING));
}

TEST_F(DynamoDbStoreRequests, ErrorTexts) {
  static const struct {
    const char* name;
    std::string response;
    const char* error;
  } cases[] = {
      {"missing table",
       cloud_test::http_response(
           400, "Bad Request",
           R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"Requested resource not found"})"),
       "An error occurred (ResourceNotFoundException) when calling the PutItem operation: Requested resource not "
       "found"},
      {"server error without body", cloud_test::http_response(500, "Internal Server Error", ""),
       "An error occurred (500) when calling the PutItem operation: Internal Server Error"},
      {"damaged answer", cloud_test::http_response(200, "OK", "{}", "x-amz-crc32: 12345\r\n"),
       "Integrity check failed for the PutItem response: its CRC32 does not match the x-amz-crc32 header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(cloud_test::answer_with(c.response));
    const unicorn::DynamoDbStore store(std::make_shared<unicorn::cloud::DynamoDbClient>(
                                           cloud_test::loopback_config(server.url()), unicorn::CLOUD_CONFIG),
                                       "T");
    EXPECT_EQ(store.write("x"), unicorn::StepResult::failed(c.error));
  }
}

}  // namespace
