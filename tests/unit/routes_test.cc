#include <gtest/gtest.h>

#include "http/app.h"

namespace {

namespace bhttp = boost::beast::http;
using unicorn::Unicorn;
using unicorn::UnicornResult;
using unicorn::http::Request;

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct RoutesTest : ::testing::Test {
  // The recorder captures `this` and writes to the fixture's own list, so the table must not be
  // used after the fixture is gone.
  RoutesTest()
      : app(unicorn::http::make_app({"mysql", "mongodb", "s3", "dynamodb"}, [this](const Unicorn& u) {
          recorded.push_back(u.name);
          // Alternating flags, so that results assigned to the wrong members would show in the
          // answer.
          return UnicornResult{true, false, true, false};
        })) {}

  // The last field of the request says whether there is a body and is derived from its length, so
  // an empty body counts as none.
  unicorn::http::Answer call(bhttp::verb method, std::string_view target, std::string_view body = {},
                             std::string_view content_type = {}) {
    return app.dispatch(Request{method, target, content_type, body, !body.empty()});
  }

  std::vector<std::string> recorded;
  unicorn::http::RouteTable app;
};

TEST_F(RoutesTest, Routing) {
  static const struct {
    const char* name;
    bhttp::verb method;
    const char* target;
    unsigned status;
    // Null means that the text is not compared, while "" demands an empty body, as for the
    // redirects.
    const char* body;
    // An empty `allow` or `location` is checked too: the answer must not carry one it has no use
    // for, such as an Allow on a 404.
    const char* allow;
    const char* location;
  } cases[] = {
      {"hello", bhttp::verb::get, "/", 200, "\"Hello World!\"", "", ""},
      {"health", bhttp::verb::get, "/healthz", 200, "\"OK\"", "", ""},
      {"query ignored", bhttp::verb::get, "/healthz?probe=1", 200, "\"OK\"", "", ""},
      {"trailing slash", bhttp::verb::get, "/healthz/", 307, "", "", "/healthz"},
      {"trailing slash keeps query", bhttp::verb::post, "/unicorn/?a=b", 307, "", "", "/unicorn?a=b"},
      {"two slashes", bhttp::verb::get, "/healthz//", 404, nullptr, "", ""},
      {"root has no slash form", bhttp::verb::get, "//", 404, nullptr, "", ""},
      {"wrong method", bhttp::verb::get, "/unicorn", 405, nullptr, "POST", ""},
      {"wrong method on health", bhttp::verb::delete_, "/healthz", 405, nullptr, "GET, HEAD", ""},
      // HEAD runs the GET route; the server leaves out the body.
      {"head", bhttp::verb::head, "/", 200, "\"Hello World!\"", "", ""},
      {"head on health", bhttp::verb::head, "/healthz?x", 200, "\"OK\"", "", ""},
      {"head on the recording", bhttp::verb::head, "/unicorn", 405, nullptr, "POST", ""},
      {"head unknown", bhttp::verb::head, "/nope", 404, nullptr, "", ""},
      {"unknown", bhttp::verb::get, "/nope", 404, nullptr, "", ""},
      {"case matters", bhttp::verb::get, "/HEALTHZ", 404, nullptr, "", ""},
      {"prefix only", bhttp::verb::get, "/healthzz", 404, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.method, c.target);
    EXPECT_EQ(static_cast<unsigned>(a.status), c.status);
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.allow, c.allow);
    EXPECT_EQ(a.location, c.location);
    // Error bodies are JSON objects, unlike the JSON strings that "/" and "/healthz" answer.
    // front() relies on the body not being empty.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(a.body.front(), '{');
    }
  }
  // Covers the near misses as well: POST to "/unicorn/" is redirected and HEAD on "/unicorn" is
  // refused, and neither may record anything.
  EXPECT_TRUE(recorded.empty());
}

TEST_F(RoutesTest, UnicornBodies) {
  static const struct {
    const char* name;
    std::string body;
    const char* content_type;
    unsigned status;
    const char* location;  // of the fault
  } cases[] = {
      {"missing body", "", "application/json", 422, "body"},
      {"not json", "name=x", "", 422, "body"},
      {"array", R"(["x"])", "application/json", 422, "body"},
      {"string", R"("x")", "application/json", 422, "body"},
      {"no name", R"({"nom":"x"})", "application/json", 422, "body.name"},
      {"number", R"({"name":1})", "application/json", 422, "body.name"},
      {"null", R"({"name":null})", "application/json", 422, "body.name"},
      {"object", R"({"name":{"first":"a"}})", "application/json", 422, "body.name"},
      {"invalid utf8", "{\"name\":\"\xc3\x28\"}", "application/json", 422, "body"},
      {"truncated", R"({"name":"x")", "application/json", 422, "body"},
      {"lone surrogate", R"({"name":"\ud800"})", "application/json", 422, "body"},
      {"two documents", R"({"name":"x"} {})", "application/json", 422, "body"},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), "application/json", 422, "body"},
      {"form content type", R"({"name":"x"})", "application/x-www-form-urlencoded", 415, "body"},
      {"text content type", R"({"name":"x"})", "text/plain", 415, "body"},
      {"multipart", R"({"name":"x"})", "multipart/form-data; boundary=x", 415, "body"},
      {"json with a suffix letter", R"({"name":"x"})", "application/jsonx", 415, "body"},
      {"text/json", R"({"name":"x"})", "text/json", 415, "body"},
      {"xml", R"({"name":"x"})", "application/xml", 415, "body"},
      {"json text sequence", R"({"name":"x"})", "application/json-seq", 415, "body"},
      {"subtype alone", R"({"name":"x"})", "json", 415, "body"},
      {"suffix without a subtype", R"({"name":"x"})", "application/+json", 415, "body"},
      // A repeated key counts by its last value, as in a tree of the body.
      {"name repeated, the last a number", R"({"name":"x","name":1})", "application/json", 422, "body.name"},
      {"name only in a nested object", R"({"a":{"name":"x"}})", "application/json", 422, "body.name"},
      {"name only in an array", R"({"a":[{"name":"x"}]})", "application/json", 422, "body.name"},
      {"a longer key", R"({"names":"x","nam":"y"})", "application/json", 422, "body.name"},
      {"invalid UTF-8 in an ignored member", "{\"name\":\"x\",\"a\":\"\xff\"}", "application/json", 422, "body"},
      {"tiny arrays nested past the limit", R"({"name":"x","a":)" + std::string(257, '[') + std::string(257, ']') + "}",
       "application/json", 422, "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(bhttp::verb::post, "/unicorn", c.body, c.content_type);
    EXPECT_EQ(static_cast<unsigned>(a.status), c.status);
    EXPECT_EQ(a.content_type, "") << "not application/json";
    EXPECT_EQ(a.body.front(), '{');
    EXPECT_NE(a.body.find(std::string("\"location\":\"") + c.location + "\""), std::string::npos) << a.body;
  }
  EXPECT_TRUE(recorded.empty()) << "a refused body reached the recorder";
}

TEST_F(RoutesTest, AcceptedUnicornBodies) {
  static const struct {
    const char* name;
    std::string body;
    const char* content_type;
    std::string expected_name;
  } cases[] = {
      {"plain", R"({"name":"abc"})", "application/json", "abc"},
      {"no content type", R"({"name":"abc"})", "", "abc"},
      {"charset", R"({"name":"abc"})", "Application/JSON; charset=utf-8", "abc"},
      {"lower-case charset", R"({"name":"abc"})", "application/json; charset=utf-8", "abc"},
      {"upper case", R"({"name":"abc"})", "APPLICATION/JSON", "abc"},
      {"space before the parameter", R"({"name":"abc"})", "Application/Json ; charset=UTF-8", "abc"},
      {"json suffix", R"({"name":"abc"})", "application/merge-patch+json", "abc"},
      {"vendor json suffix", R"({"name":"abc"})", "application/vnd.unicorn.v1+json", "abc"},
      {"extra members", R"({"id":7,"name":"abc","tags":[1,2]})", "application/json", "abc"},
      {"empty name", R"({"name":""})", "application/json", ""},
      {"escaped nul", R"({"name":"a\u0000b"})", "application/json", std::string("a\0b", 3)},
      {"unicode", R"({"name":"\u00e9\ud83e\udd84"})", "application/json", "\xc3\xa9\xf0\x9f\xa6\x84"},
      {"whitespace", " \n{ \"name\" : \"x y\" }\n", "application/json", "x y"},
      {"name repeated, the last a string", R"({"name":1,"name":"last"})", "application/json", "last"},
      {"name repeated, both strings", R"({"name":"first","name":"second"})", "application/json", "second"},
      {"escaped key", R"({"n\u0061me":"abc"})", "application/json", "abc"},
      {"name after tiny values", R"({"a":[)" + repeated(R"([0],{"a":0},)", 50000) + R"([0]],"name":"abc"})",
       "application/json", "abc"},
      {"nested 256 deep beside", R"({"name":"abc","a":)" + std::string(255, '[') + std::string(255, ']') + "}",
       "application/json", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded.clear();
    auto a = call(bhttp::verb::post, "/unicorn", c.body, c.content_type);
    EXPECT_EQ(static_cast<unsigned>(a.status), 200u);
    EXPECT_EQ(a.body, R"({"mysql":true,"mongodb":false,"s3":true,"dynamodb":false})");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], c.expected_name);
  }
}

}  // namespace
