#include "config/service_config.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>

#include "util/file_io.h"
#include "util/json_text.h"
#include "util/log_text.h"

namespace unicorn {
namespace {

namespace json = boost::json;

const std::initializer_list<const char*> SECTIONS = {"mysql", "docdb", "s3", "dynamodb"};
const std::initializer_list<const char*> MYSQL_KEYS = {"host", "user", "password", "database"};

// For a missing name: a name in `present` that none of `known` is and that is
// a slip of a key or two from `wanted` ("pasword" for "password"), as a hint.
std::string misspelling_hint(const json::object& present, std::string_view wanted,
                             std::initializer_list<const char*> known) {
  // Names in `known` are skipped because they are right in their own place. The first close match
  // in the object's order is the one reported.
  for (const auto& member : present) {
    const std::string_view k = member.key();
    if (std::find_if(known.begin(), known.end(), [&](const char* n) { return k == n; }) != known.end()) continue;
    const std::size_t d = edit_distance(k, wanted, 2);
    // Two slips in a four-letter word make another word ("port" is no "host").
    if (d <= 2 && 2 * d < wanted.size()) return " (is \"" + printable(k) + "\" a misspelling of it?)";
  }
  return "";
}

// The result refers into `top`, so the parsed document must outlive it. A section set to JSON null
// counts as present but of the wrong type.
const json::object& section(const json::object& top, const char* name) {
  const json::value* v = top.if_contains(name);
  if (!v)
    throw ConfigFileError(std::string("config.json: section \"") + name + "\" is missing" +
                          misspelling_hint(top, name, SECTIONS));
  if (!v->is_object())
    throw ConfigFileError(std::string("config.json: section \"") + name + "\" must be a JSON object");
  return v->get_object();
}

// Returns a copy that outlives the document. An empty string is accepted; a number or null is not.
// Messages name the key and section but leave out the value, which may be a password.
std::string key(const json::object& sec, const char* section_name, const char* name,
                std::initializer_list<const char*> known) {
  const json::value* v = sec.if_contains(name);
  std::string where = std::string("config.json: key \"") + name + "\" of section \"" + section_name + "\"";
  if (!v) throw ConfigFileError(where + " is missing" + misspelling_hint(sec, name, known));
  if (!v->is_string()) throw ConfigFileError(where + " must be a JSON string");
  const json::string& s = v->get_string();
  return std::string(s.data(), s.size());
}

}  // namespace

ServiceConfig parse_config(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;  // strict RFC 8259: no comments, no trailing commas, UTF-8 checked
  std::string where;
  json::value doc = parse_json(text, opts, ec, where);
  // Must come before `doc` is examined, so that a syntax error isn't reported as a wrong top-level
  // type.
  if (ec) throw ConfigFileError("config.json: not valid JSON: " + ec.message() + " at " + where);
  if (!doc.is_object()) throw ConfigFileError("config.json: the top level must be a JSON object");
  const json::object& top = doc.get_object();

  // Checked in the order start-up uses them.
  ServiceConfig cfg;
  const json::object& mysql = section(top, "mysql");
  cfg.mysql_host = key(mysql, "mysql", "host", MYSQL_KEYS);
  cfg.mysql_user = key(mysql, "mysql", "user", MYSQL_KEYS);
  cfg.mysql_password = key(mysql, "mysql", "password", MYSQL_KEYS);
  cfg.mysql_database = key(mysql, "mysql", "database", MYSQL_KEYS);
  // Unknown names are not errors in themselves; they matter only as hints when a required one is
  // missing.
  cfg.docdb_uri = key(section(top, "docdb"), "docdb", "uri", {"uri"});
  cfg.s3_bucket = key(section(top, "s3"), "s3", "bucket", {"bucket"});
  cfg.dynamodb_table = key(section(top, "dynamodb"), "dynamodb", "table", {"table"});
  return cfg;
}

ServiceConfig load_config(const std::filesystem::path& path) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigFileError("cannot open " + path.string() + ": " + errno_text(errno));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw ConfigFileError("cannot read " + path.string() + ": " + errno_text(errno));
  }
  return parse_config(text);
}

}  // namespace unicorn
