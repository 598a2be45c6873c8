#include "config/service_config.h"

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace unicorn {
namespace {

namespace json = boost::json;

const json::object& section(const json::object& top, const char* name) {
  const json::value* v = top.if_contains(name);
  if (!v) throw ConfigError(std::string("config.json: section \"") + name + "\" is missing");
  if (!v->is_object())
    throw ConfigError(std::string("config.json: section \"") + name + "\" must be a JSON object");
  return v->get_object();
}

std::string key(const json::object& sec, const char* section_name, const char* name) {
  const json::value* v = sec.if_contains(name);
  std::string where = std::string("config.json: key \"") + name + "\" of section \"" + section_name + "\"";
  if (!v) throw ConfigError(where + " is missing");
  if (!v->is_string()) throw ConfigError(where + " must be a JSON string");
  const json::string& s = v->get_string();
  return std::string(s.data(), s.size());
}

}  // namespace

ServiceConfig parse_config(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;  // strict RFC 8259: no comments, no trailing commas, UTF-8 checked
  json::value doc = json::parse(text, ec, {}, opts);
  if (ec) throw ConfigError("config.json: not valid JSON: " + ec.message());
  if (!doc.is_object()) throw ConfigError("config.json: the top level must be a JSON object");
  const json::object& top = doc.get_object();

  // Checked in the order start-up uses them.
  ServiceConfig cfg;
  const json::object& mysql = section(top, "mysql");
  cfg.mysql_host = key(mysql, "mysql", "host");
  cfg.mysql_user = key(mysql, "mysql", "user");
  cfg.mysql_password = key(mysql, "mysql", "password");
  cfg.mysql_database = key(mysql, "mysql", "database");
  cfg.docdb_uri = key(section(top, "docdb"), "docdb", "uri");
  cfg.s3_bucket = key(section(top, "s3"), "s3", "bucket");
  cfg.dynamodb_table = key(section(top, "dynamodb"), "dynamodb", "table");
  return cfg;
}

ServiceConfig load_config(const std::filesystem::path& path) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("cannot open " + path.string() + ": " + std::strerror(errno));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw ConfigError("cannot read " + path.string() + ": " + std::strerror(errno));
  }
  return parse_config(text);
}

}  // namespace unicorn
