// Shared config/credentials file parser: any text parses or throws
// CloudConfigError naming the file and line without quoting it; what parses
// merges into profiles.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/profile_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  unicorn::cloud::ProfileFile file;
  try {
    file = unicorn::cloud::parse_profile_file(text, "/fuzz/config");
  } catch (const unicorn::cloud::CloudConfigError& e) {
    const std::string_view what = e.what();
    FUZZ_CHECK(what.starts_with("Unable to parse config file: /fuzz/config, line "));
    return 0;
  }
  for (const auto& [name, section] : file.sections) {
    FUZZ_CHECK(name.find("  ") == std::string::npos);  // inner white space folded
    for (const auto& [key, prop] : section) FUZZ_CHECK(!key.empty());
  }
  // The same text as config and as credentials file.
  const unicorn::cloud::ProfileSet set = unicorn::cloud::merge_profile_files(&file, &file);
  for (const auto& [name, section] : set.profiles) {
    (void)unicorn::cloud::property(&section, "region");
    (void)unicorn::cloud::sub_property(&section, "s3", "endpoint_url");
  }
  (void)set.profile("default");
  return 0;
}
