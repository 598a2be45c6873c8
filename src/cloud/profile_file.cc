#include "cloud/profile_file.h"

#include "cloud/text.h"
#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace unicorn::cloud {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Lines are split at LF; a CR before it goes with the trailing blanks.
std::string_view trim(std::string_view s) { return cloud::trim(s, " \t", " \t\r"); }

// "a ; b" and "a # b" end a value at the comment; "a;b" does not (secrets
// and URLs may hold those characters).
std::string_view strip_inline_comment(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((s[i] == '#' || s[i] == ';') && is_space(s[i - 1])) return trim(s.substr(0, i));
  }
  return s;
}

std::string fold_spaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (is_space(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

[[noreturn]] void parse_error(const std::string& path, std::size_t line, const char* what) {
  // The line itself is never quoted: it may hold a secret key.
  throw CloudConfigError("Unable to parse config file: " + path + ", line " + std::to_string(line) + ": " + what);
}

void merge_into(Section& into, const Section& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

// One pass over the text, a line at a time. A continuation line extends the
// property last written, in the section last opened.
class ProfileParser {
 public:
  explicit ProfileParser(const std::string& path) : path_(path) {}

  ProfileFile parse(std::string_view text) && {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view raw = text.substr(pos, end - pos);
      pos = end + 1;
      ++line_no_;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      const std::string_view line = trim(raw);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (is_space(raw.front()))
        continuation(line);
      else if (line.front() == '[')
        section_header(line);
      else
        property_line(line);
    }
    return std::move(file_);
  }

 private:
  [[noreturn]] void fail(const char* what) const { parse_error(path_, line_no_, what); }

  // A sub-property when the property above was written with an empty value,
  // otherwise more of its value.
  void continuation(std::string_view line) {
    if (!last_) fail("indented line without a property above it");
    if (!last_->value.empty()) {
      last_->value += "\n";
      last_->value += line;
      return;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) fail("expected 'key = value' in a sub-property");
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) fail("empty sub-property name");
    last_->sub[std::string(key)] = std::string(strip_inline_comment(trim(line.substr(eq + 1))));
  }

  void section_header(std::string_view line) {
    const auto close = line.find(']');
    if (close == std::string_view::npos) fail("section header without ']'");
    const std::string_view after = trim(line.substr(close + 1));
    if (!after.empty() && after.front() != '#' && after.front() != ';') fail("text after a section header");
    const std::string name = fold_spaces(line.substr(1, close - 1));
    if (name.empty()) fail("empty section name");
    section_ = &file_.sections[name];
    last_ = nullptr;
  }

  void property_line(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) fail("expected '[section]' or 'key = value'");
    if (!section_) fail("property before the first section");
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) fail("empty property name");
    Property& prop = (*section_)[std::string(key)];
    prop = Property{std::string(strip_inline_comment(trim(line.substr(eq + 1)))), {}};
    last_ = &prop;
  }

  const std::string& path_;
  ProfileFile file_;
  Section* section_ = nullptr;  // into file_ (map nodes do not move)
  Property* last_ = nullptr;    // into *section_
  std::size_t line_no_ = 0;
};

}  // namespace

ProfileFile parse_profile_file(std::string_view text, const std::string& path) {
  return ProfileParser(path).parse(text);
}

std::optional<ProfileFile> read_profile_file(const std::string& path) {
  std::string text;
  if (const FileFault fault = read_regular_file(path, text, MAX_PROFILE_FILE)) {
    if (fault.err == ENOENT || fault.err == ENOTDIR) return std::nullopt;
    throw CloudConfigError("Unable to read config file: " + path + ": " + fault.text);
  }
  return parse_profile_file(text, path);
}

const Section* ProfileSet::profile(const std::string& name) const {
  const auto it = profiles.find(name);
  return it == profiles.end() ? nullptr : &it->second;
}

const Section* ProfileSet::services_section(const std::string& name) const {
  const auto it = services.find(name);
  return it == services.end() ? nullptr : &it->second;
}

ProfileSet merge_profile_files(const ProfileFile* config, const ProfileFile* credentials) {
  ProfileSet set;
  if (config) {
    // "[profile default]" outranks a plain "[default]" when both are there.
    std::vector<std::pair<std::string, const Section*>> late;
    for (const auto& [name, section] : config->sections) {
      if (name == "default") {
        merge_into(set.profiles["default"], section);
      } else if (name.starts_with("profile ")) {
        late.emplace_back(name.substr(8), &section);
      } else if (name.starts_with("services ")) {
        merge_into(set.services[name.substr(9)], section);
      }
      // Any other bare name in the config file is not a profile.
    }
    for (const auto& [name, section] : late) merge_into(set.profiles[name], *section);
  }
  if (credentials) {
    for (const auto& [name, section] : credentials->sections) merge_into(set.profiles[name], section);
  }
  return set;
}

std::optional<std::string> property(const Section* section, const std::string& key) {
  if (!section) return std::nullopt;
  const auto it = section->find(key);
  if (it == section->end()) return std::nullopt;
  return it->second.value;
}

std::optional<std::string> sub_property(const Section* section, const std::string& key, const std::string& sub_key) {
  if (!section) return std::nullopt;
  const auto it = section->find(key);
  if (it == section->end()) return std::nullopt;
  const auto sit = it->second.sub.find(sub_key);
  if (sit == it->second.sub.end()) return std::nullopt;
  return sit->second;
}

}  // namespace unicorn::cloud
