#pragma once
// config.json: the service's only settings, read once at start-up.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace unicorn {

// The seven settings, as they stand in the file. Read-only after start-up,
// so any thread may read it without a lock.
struct ServiceConfig {
  std::string mysql_host;
  std::string mysql_user;
  std::string mysql_password;
  std::string mysql_database;
  std::string docdb_uri;
  std::string s3_bucket;
  std::string dynamodb_table;
};

// Start-up failure in config.json: unreadable, not JSON, a section or key
// missing or of the wrong type. (The AWS standard configuration has its own,
// cloud::CloudConfigError.)
struct ConfigFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a configuration document. Throws ConfigFileError naming the fault
// (and the section and key where there is one) when the text isn't JSON, the
// top level or one of the four sections isn't an object, or one of the seven
// keys is missing or isn't a string. Other sections and keys are ignored.
ServiceConfig parse_config(std::string_view text);

// Reads and parses the file at `path` (the service passes "config.json",
// relative to the working directory). Throws ConfigFileError.
ServiceConfig load_config(const std::filesystem::path& path);

}  // namespace unicorn
