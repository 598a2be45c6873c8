#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "util/json_text.h"

namespace {

// Lines and columns count from 1, and input that ends too early is reported one past its last
// character: the nine characters of {"a": [1, give column 10.
TEST(JsonText, FaultPositions) {
  static const struct {
    const char* name;
    const char* text;
    const char* fault;  // "" when the text parses
  } cases[] = {
      {"trailing white space", "{\"name\":\"x\"} \r\n\t", ""},
      {"leading white space", "\n\n  {}", ""},
      {"trailing comma", "{\"a\":1,}", "syntax error at line 1, column 8"},
      {"second line", "{\n  \"a\": x}", "syntax error at line 2, column 8"},
      {"after CRLF", "{\r\n\"a\": x}", "syntax error at line 2, column 6"},
      {"characters, not bytes", "[\"\xc3\xa4\xe2\x82\xac\", x]", "syntax error at line 1, column 8"},
      {"cut short", "{\"a\": [1,", "incomplete JSON at line 1, column 10"},
      {"empty", "", "incomplete JSON at line 1, column 1"},
      {"second value", "{} {}", "extra data at line 1, column 4"},
      {"invalid UTF-8", "\"\xff\"", "syntax error at line 1, column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::system::error_code ec;
    std::string where;
    boost::json::value v = unicorn::parse_json(c.text, {}, ec, where);
    EXPECT_EQ(ec ? ec.message() + " at " + where : "", c.fault);
  }
}

// The reader that builds no tree finds what the tree holds, and refuses
// what parse_json() refuses with the same fault at the same place.
TEST(JsonText, MembersAgreeWithTheTree) {
  static const std::string cases[] = {
      R"({"name":"x"})",
      R"({"name":"x","b":"y","c":[1,{"name":"no"}]})",
      R"({"name":"x","name":"y"})",
      R"({"name":"x","name":null})",
      R"({"name":[],"name":"z"})",
      R"({"n\u0061me":"esc\u00e9\ud83e\udd84","b":"\"\\\/\b\f\n\r\t"})",
      R"({"nam":"short","names":"long","":"empty key"})",
      R"({"b":{"b":"inner"},"name":{"name":"inner"}})",
      R"([{"name":"x"}])",
      R"("name")",
      "17",
      "null",
      R"({})",
      R"({"name":1e999})",
      R"({"name":-0.0,"b":18446744073709551616})",
      "{\"name\":\"a\xc3\x28\"}",
      "{\"name\":\"\xed\xa0\x80\"}",
      "{\"\xff\":1}",
      R"({"name":"x",})",
      R"({"name":"x"} {"name":"y"})",
      R"({"name":"unterminated)",
      R"({"name":"x" /* comment */})",
      std::string(9, '[') + std::string(9, ']'),
      R"({"b":)" + std::string(7, '[') + std::string(7, ']') + "}",
      R"({"b":)" + std::string(8, '[') + std::string(8, ']') + "}",
      "",
      " \n ",
  };
  boost::json::parse_options opts;
  opts.max_depth = 8;
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    boost::system::error_code tree_ec, ec;
    std::string tree_where, where;
    const boost::json::value tree = unicorn::parse_json(text, opts, tree_ec, tree_where);
    const unicorn::JsonMembers found = unicorn::read_json_members(text, opts, {"name", "b"}, ec, where);
    ASSERT_EQ(ec ? ec.message() + " at " + where : "", tree_ec ? tree_ec.message() + " at " + tree_where : "");
    if (ec) continue;
    ASSERT_EQ(found.is_object, tree.is_object());
    ASSERT_EQ(found.members.size(), 2u);
    if (!tree.is_object()) continue;
    for (std::size_t i = 0; i < 2; ++i) {
      const boost::json::value* v = tree.get_object().if_contains(i == 0 ? "name" : "b");
      EXPECT_EQ(found.members[i].present, v != nullptr) << i;
      EXPECT_EQ(found.members[i].is_string, v && v->is_string()) << i;
      EXPECT_EQ(found.members[i].text, v && v->is_string() ? std::string(v->get_string()) : std::string()) << i;
    }
  }
}

TEST(JsonText, EditDistance) {
  static const struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"password", "password", 0},
      {"pasword", "password", 1},
      {"tabel", "table", 1},
      {"Host", "host", 0},
      {"port", "host", 2},
      {"bucket", "uri", 3},
      {"", "uri", 3},
      {"urls", "uri", 2},
      {"passwordxyz", "password", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // With a limit of 2, a result of 3 stands for "3 or more", so the expectation is capped at 3.
    // Letter case is ignored, and swapping two neighbours, as in tabel / table, costs 1.
    EXPECT_EQ(unicorn::edit_distance(c.a, c.b, 2), std::min<std::size_t>(c.distance, 3));
  }
}

}  // namespace
