/*
 * Checks how JSON text becomes the service's configuration and how bad input is refused. The tests
 * feed text to parse_config and compare either the resulting fields or a fragment of the
 * ConfigFileError message. The last one goes through load_config instead, with a real file in a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/service_config.h"

using unicorn::ConfigFileError;
using unicorn::parse_config;

namespace {

const char* const GOOD = R"({"mysql":{"host":"db","user":"u","password":"p w","database":"d"},
  "docdb":{"uri":"mongodb://x"},"s3":{"bucket":"b"},"dynamodb":{"table":"t"}})";

TEST(ConfigTest, ReadsTheSevenKeysAndIgnoresExtras) {
  // The extras sit inside sections and at the top level, with a number and an array among them, so
  // an unknown key is skipped whatever its depth or type.
  auto cfg = parse_config(R"({"mysql":{"host":"db","user":"u","password":" p ","database":"d","port":1},
    "docdb":{"uri":"mongodb://x"},"s3":{"bucket":"b","region":"x"},"dynamodb":{"table":"t"},"extra":[1]})");
  EXPECT_EQ(cfg.mysql_host, "db");
  EXPECT_EQ(cfg.mysql_user, "u");
  EXPECT_EQ(cfg.mysql_password, " p ");  // values are taken as they stand
  EXPECT_EQ(cfg.mysql_database, "d");
  EXPECT_EQ(cfg.docdb_uri, "mongodb://x");
  EXPECT_EQ(cfg.s3_bucket, "b");
  EXPECT_EQ(cfg.dynamodb_table, "t");
}

TEST(ConfigTest, RefusesBadDocuments) {
  // The short rows also fix which problem is reported first: {"mysql":{"host":null}} lacks the
  // other mysql keys and three whole sections, yet the message must name host.
  static const struct {
    const char* name;
    const char* text;
    const char* message_part;
  } cases[] = {
      {"empty", "", "not valid JSON"},
      {"not json", "mysql = 1", "not valid JSON"},
      {"trailing comma", R"({"mysql":{},})", "not valid JSON"},
      {"comment", "// x\n{}", "not valid JSON"},
      {"invalid utf8", "{\"mysql\":{\"host\":\"\xff\"}}", "not valid JSON"},
      {"top level array", "[]", "top level"},
      {"missing section", R"({"mysql":{"host":"a","user":"b","password":"c","database":"d"},
        "docdb":{"uri":"u"},"s3":{"bucket":"b"}})",
       "section \"dynamodb\" is missing"},
      {"section not object", R"({"mysql":"x"})", "section \"mysql\" must be a JSON object"},
      {"missing table", R"({"mysql":{"host":"a","user":"b","password":"c","database":"d"},
        "docdb":{"uri":"u"},"s3":{"bucket":"b"},"dynamodb":{}})",
       "key \"table\" of section \"dynamodb\" is missing"},
      {"number password", R"({"mysql":{"host":"a","user":"b","password":1234,"database":"d"}})",
       "key \"password\" of section \"mysql\" must be a JSON string"},
      {"null host", R"({"mysql":{"host":null}})", "key \"host\" of section \"mysql\" must be a JSON string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_config(c.text);
      // ADD_FAILURE does not return from the test as FAIL would, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(ConfigTest, ErrorsNeverQuoteValues) {
  try {
    // The number given for database forces the error, while the password before it is acceptable.
    parse_config(R"({"mysql":{"host":"a","user":"b","password":"s3cret","database":7}})");
    FAIL();
  } catch (const ConfigFileError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
}

TEST(ConfigTest, LoadsFromAPathAndReportsAMissingFile) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load_config opens it.
  std::ofstream(dir / "config.json") << GOOD;
  EXPECT_EQ(unicorn::load_config(dir / "config.json").dynamodb_table, "t");
  EXPECT_THROW(unicorn::load_config(dir / "absent.json"), ConfigFileError);
  std::filesystem::remove_all(dir);
}

}  // namespace
