// config.json loader: any text either parses into the seven settings or
// throws ConfigFileError, and what parsed survives a round trip through JSON.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/service_config.h"
#include "fuzz_check.h"

namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  unicorn::ServiceConfig cfg;
  try {
    cfg = unicorn::parse_config(text);
  } catch (const unicorn::ConfigFileError& e) {
    FUZZ_CHECK(std::string_view(e.what()).starts_with("config.json: "));
    return 0;
  }
  // Keys are JSON strings, so they come back as valid UTF-8 (NUL allowed).
  for (const std::string* s : {&cfg.mysql_host, &cfg.mysql_user, &cfg.mysql_password, &cfg.mysql_database,
                               &cfg.docdb_uri, &cfg.s3_bucket, &cfg.dynamodb_table})
    FUZZ_CHECK(fuzz::is_utf8(*s));

  json::object doc;
  doc["mysql"] = {{"host", cfg.mysql_host},
                  {"user", cfg.mysql_user},
                  {"password", cfg.mysql_password},
                  {"database", cfg.mysql_database}};
  doc["docdb"] = {{"uri", cfg.docdb_uri}};
  doc["s3"] = {{"bucket", cfg.s3_bucket}};
  doc["dynamodb"] = {{"table", cfg.dynamodb_table}};
  const unicorn::ServiceConfig again = unicorn::parse_config(json::serialize(doc));
  FUZZ_CHECK(again.mysql_host == cfg.mysql_host && again.mysql_user == cfg.mysql_user &&
             again.mysql_password == cfg.mysql_password && again.mysql_database == cfg.mysql_database &&
             again.docdb_uri == cfg.docdb_uri && again.s3_bucket == cfg.s3_bucket &&
             again.dynamodb_table == cfg.dynamodb_table);
  return 0;
}
