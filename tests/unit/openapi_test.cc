#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "http/app.h"
#include "http/openapi.h"

namespace {

namespace bhttp = boost::beast::http;
namespace json = boost::json;
using unicorn::Unicorn;
using unicorn::UnicornResult;
using unicorn::http::Answer;
using unicorn::http::Request;

constexpr std::string_view SELF = "/openapi.json";
// The order counts as well: the last test compares the order of the answer's members with that of
// the schema.
const std::vector<std::string> MEMBERS{"mysql", "mongodb", "s3", "dynamodb"};

// Parsed on first use and kept until the program ends. resolve and answer_schema return references
// and pointers into it, which therefore stay valid.
const json::value& document() {
  static const json::value doc = json::parse(unicorn::http::openapi_json(MEMBERS));
  return doc;
}

// A fresh table with a recorder that ignores its input and returns one flag for each of the four
// members, so no store is needed.
unicorn::http::RouteTable app() {
  return unicorn::http::make_app(MEMBERS, [](const Unicorn&) { return UnicornResult{true, false, true, false}; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast comes first because std::tolower is undefined for negative values, which a plain char
  // may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Follows one reference within the document: "#/components/x" loses its "#" and the rest is used
// as a JSON Pointer. A value without "$ref" is returned as it is, so the caller must keep it
// alive. A reference that leads to another reference is not followed further.
const json::value& resolve(const json::value& v) {
  if (const auto* o = v.if_object(); o && o->contains("$ref")) {
    std::string_view ref = o->at("$ref").as_string();
    EXPECT_EQ(ref.substr(0, 1), "#") << ref;
    return document().at_pointer(ref.substr(1));
  }
  return v;
}

// Checks `value` against the few JSON Schema keywords the document uses; any
// other keyword fails, so a schema this cannot judge never passes unread.
void expect_matches(const json::value& value, const json::value& schema_ref, const std::string& where) {
  const json::object& schema = resolve(schema_ref).as_object();
  // std::less<> lets the set be searched with Boost.JSON's string views without making a
  // std::string for each keyword.
  static const std::set<std::string, std::less<>> known = {
      "type", "const", "enum", "required", "properties", "additionalProperties", "description"};
  for (const auto& kv : schema) {
    EXPECT_TRUE(known.count(kv.key())) << where << ": unchecked keyword " << kv.key();
  }

  if (const auto* type = schema.if_contains("type")) {
    const std::string_view t = type->as_string();
    const bool ok = (t == "object" && value.is_object()) || (t == "string" && value.is_string()) ||
                    (t == "boolean" && value.is_bool());
    EXPECT_TRUE(ok) << where << ": " << json::serialize(value) << " is not of type " << t;
    // The checks below would only add misleading failures once the type is wrong.
    if (!ok) return;
  }
  if (const auto* c = schema.if_contains("const")) {
    EXPECT_EQ(value, *c) << where;
  }
  if (const auto* e = schema.if_contains("enum")) {
    const auto& options = e->as_array();
    EXPECT_NE(std::find(options.begin(), options.end(), value), options.end())
        << where << ": " << json::serialize(value) << " not in " << json::serialize(*e);
  }
  if (!value.is_object()) return;
  const json::object& obj = value.as_object();
  if (const auto* req = schema.if_contains("required")) {
    for (const auto& name : req->as_array()) {
      EXPECT_TRUE(obj.contains(name.as_string())) << where << ": no " << name;
    }
  }
  // Null when the schema lists no properties; the members are then judged by `closed` alone.
  const json::object* props = schema.contains("properties") ? &schema.at("properties").as_object() : nullptr;
  // Closed only for a literal false. With the keyword absent, or with a schema in its place, extra
  // members are let through.
  const bool closed = schema.contains("additionalProperties") && schema.at("additionalProperties").is_bool() &&
                      !schema.at("additionalProperties").as_bool();
  for (const auto& kv : obj) {
    // The path grows with the depth, for example from "body" to "body.mysql", so a failure names
    // the exact member.
    const std::string member = where + "." + std::string(kv.key());
    if (props && props->contains(kv.key())) {
      expect_matches(kv.value(), props->at(kv.key()), member);
    } else {
      EXPECT_FALSE(closed) << member << " is not described";
    }
  }
}

// The schema of the JSON answer documented for METHOD PATH with STATUS, or null.
const json::value* answer_schema(bhttp::verb method, std::string_view path, unsigned status) {
  // Walks from path to method to status and gives null at the first one that is not described.
  // Methods are lower-case keys in OpenAPI, while Beast writes "GET", hence lower().
  const json::value* op = document().at("paths").as_object().if_contains(path);
  if (!op) return nullptr;
  op = op->as_object().if_contains(lower(bhttp::to_string(method)));
  if (!op) return nullptr;
  const json::value* r = op->at("responses").as_object().if_contains(std::to_string(status));
  if (!r) return nullptr;
  // A response may be a reference to a shared one and is resolved first. The schema is returned
  // unresolved, as expect_matches does that itself.
  return &resolve(*r).at("content").at("application/json").at("schema");
}

// Every route of the table but the document's own is described with its
// method, and nothing else is.
TEST(OpenApi, DescribesExactlyTheRouteTable) {
  static const std::set<std::string> methods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  std::set<std::string> described;
  for (const auto& path : document().at("paths").as_object()) {
    for (const auto& item : path.value().as_object()) {
      // A path item can also hold keys that are not methods, such as shared parameters. These are
      // passed over.
      if (methods.count(item.key())) described.insert(std::string(item.key()) + " " + std::string(path.key()));
    }
  }
  const auto table = app();
  std::set<std::string> routed;
  for (const auto& route : table.routes()) {
    if (route.path != SELF) routed.insert(lower(bhttp::to_string(route.method)) + " " + route.path);
  }
  EXPECT_EQ(described, routed);
  // Being one short shows that the document's own route was there to leave out. It also shows that
  // no two routes fell together in the set, which would hide a duplicate.
  EXPECT_EQ(routed.size(), table.routes().size() - 1) << "the table has no " << SELF << " route";
}

// The route answers the document on the I/O thread. When UNICORN_OPENAPI_OUT
// is set, the served body is also written there (for tests/openapi/validate.mjs).
TEST(OpenApi, ServedAsConstantRoute) {
  const auto table = app();
  const auto route = std::find_if(table.routes().begin(), table.routes().end(),
                                  [](const auto& r) { return r.path == SELF; });
  ASSERT_NE(route, table.routes().end());
  EXPECT_EQ(route->method, bhttp::verb::get);
  EXPECT_FALSE(route->blocking);

  // The query is there to show that it does not affect the match.
  const Answer a = table.dispatch(Request{bhttp::verb::get, "/openapi.json?x=1", {}, {}, false});
  EXPECT_EQ(a.status, bhttp::status::ok);
  // Compared as parsed values, so spacing does not matter.
  EXPECT_EQ(json::parse(a.body), document());
  EXPECT_EQ(table.dispatch(Request{bhttp::verb::post, SELF, {}, {}, false}).allow, "GET, HEAD");

  if (const char* out = std::getenv("UNICORN_OPENAPI_OUT")) {
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f << a.body;
    // Closing flushes the buffer, so a failed write shows in the stream state checked next.
    f.close();
    ASSERT_TRUE(f) << "cannot write " << out;
  }
}

// What the route table (and the server, for 413) actually answers matches
// the schema documented for that status.
TEST(OpenApi, AnswersMatchTheirSchemas) {
  static const struct {
    const char* name;
    bhttp::verb method;
    const char* path;
    std::string body;
    const char* content_type;
    unsigned status;
  } cases[] = {
      {"hello", bhttp::verb::get, "/", "", "", 200},
      {"health", bhttp::verb::get, "/healthz", "", "", 200},
      {"recorded", bhttp::verb::post, "/unicorn", R"({"name":"x","other":1})", "application/json", 200},
      {"missing body", bhttp::verb::post, "/unicorn", "", "", 422},
      {"not json", bhttp::verb::post, "/unicorn", "{", "application/json", 422},
      {"not an object", bhttp::verb::post, "/unicorn", "[]", "application/json", 422},
      {"no name", bhttp::verb::post, "/unicorn", "{}", "application/json", 422},
      {"name not a string", bhttp::verb::post, "/unicorn", R"({"name":1})", "application/json", 422},
      {"not json type", bhttp::verb::post, "/unicorn", R"({"name":"x"})", "text/plain", 415},
  };
  const auto table = app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = table.dispatch(Request{c.method, c.path, c.content_type, c.body, !c.body.empty()});
    // Stops here on a wrong status, because the schema is looked up by the expected one and would
    // not fit the answer.
    ASSERT_EQ(static_cast<unsigned>(a.status), c.status) << a.body;
    const json::value* schema = answer_schema(c.method, c.path, c.status);
    ASSERT_NE(schema, nullptr) << c.status << " is not documented";
    expect_matches(json::parse(a.body), *schema, "body");
  }

  // The route table never gives a 413, so the answer is built with error_answer directly and then
  // checked like the others.
  const json::value* too_large = answer_schema(bhttp::verb::post, "/unicorn", 413);
  ASSERT_NE(too_large, nullptr);
  expect_matches(json::parse(unicorn::http::error_answer(bhttp::status::payload_too_large, "Payload Too Large").body),
                 *too_large, "413 body");
}

// Member order is part of the answer; the document lists the members in the
// order encode_result writes them.
TEST(OpenApi, ResultMembersInAnswerOrder) {
  // Boost.JSON keeps members in the order they were parsed, so the keys read back are in the order
  // encode_result wrote them.
  const json::object answer =
      json::parse(unicorn::http::encode_result(MEMBERS, UnicornResult(MEMBERS.size()))).as_object();
  const json::object& schema = document().at_pointer("/components/schemas/UnicornResult").as_object();
  // Vectors rather than sets, so that the comparison covers the order too.
  std::vector<std::string> answered, listed, required;
  for (const auto& kv : answer) answered.emplace_back(kv.key());
  for (const auto& kv : schema.at("properties").as_object()) listed.emplace_back(kv.key());
  for (const auto& v : schema.at("required").as_array()) required.emplace_back(v.as_string());
  EXPECT_EQ(listed, answered);
  EXPECT_EQ(required, answered);
}

}  // namespace
