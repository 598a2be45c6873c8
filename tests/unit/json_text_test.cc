/*
 * Two tables of cases drive two helpers: parse_json, whose error message and position are joined
 * into one string and compared with the expected text, and edit_distance, called with a limit of
 * 2. Rows share no state, and a failing one is named by its trace while later rows still run.
 */
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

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
