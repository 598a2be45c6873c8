#pragma once
// The shared config and credentials files (INI-like "profile files") and
// their merge into profiles. Parsing is pure; only read_profile_file touches
// the file system.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace unicorn::cloud {

// Start-up failure in the standard configuration: an unparsable file, a
// malformed endpoint URL, an invalid region. The message names the file or
// setting and never carries a secret. (config.json has its own,
// unicorn::ConfigFileError.)
struct CloudConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A property; one written as "s3 =" followed by indented "key = value"
// lines keeps those in `sub`.
struct Property {
  std::string value;
  std::map<std::string, std::string> sub;
};
using Section = std::map<std::string, Property>;

// Sections by their name as written between the brackets, inner white space
// folded ("profile dev", "default", "services local").
struct ProfileFile {
  std::map<std::string, Section> sections;
};

// Throws CloudConfigError naming `path` and the line on a line that is
// neither a comment, a section header, a property nor a continuation of one.
ProfileFile parse_profile_file(std::string_view text, const std::string& path);

// The largest config or credentials file read: real ones take a few KiB.
inline constexpr std::size_t MAX_PROFILE_FILE = 1u << 20;

// nullopt when the file does not exist; throws CloudConfigError naming the
// file when it exists but cannot be read or parsed, is not a regular file (a
// FIFO is never waited on, /dev/zero never read) or is larger than
// MAX_PROFILE_FILE.
std::optional<ProfileFile> read_profile_file(const std::string& path);

// Profiles and [services NAME] sections of the config and credentials
// files merged: "[profile NAME]" / "[default]" in config, "[NAME]" in
// credentials; per key, the credentials file wins.
struct ProfileSet {
  std::map<std::string, Section> profiles;
  std::map<std::string, Section> services;

  const Section* profile(const std::string& name) const;
  const Section* services_section(const std::string& name) const;
};

ProfileSet merge_profile_files(const ProfileFile* config, const ProfileFile* credentials);

// The property's value, or nullopt when the section lacks it.
std::optional<std::string> property(const Section* section, const std::string& key);
std::optional<std::string> sub_property(const Section* section, const std::string& key, const std::string& sub_key);

}  // namespace unicorn::cloud
