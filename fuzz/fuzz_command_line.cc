// The credential_process command-line splitter. Any text splits or is
// refused (an unterminated quote only); words quoted back and joined split
// to the same words; text without quotes or backslashes splits on blanks;
// and any list of words, quoted, splits back to itself.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/credential_sources.h"
#include "fuzz_check.h"

namespace {

// One word in single quotes, a ' inside written as '\''.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + quoted(w);
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool as_words = in.ConsumeBool();
  if (as_words) {
    std::vector<std::string> words;
    while (in.remaining_bytes() > 0 && words.size() < 16) words.push_back(in.ConsumeRandomLengthString(40));
    const auto split = unicorn::cloud::split_command_line(joined(words));
    FUZZ_CHECK(split.has_value());
    FUZZ_CHECK(*split == words);
    return 0;
  }
  const std::string command = in.ConsumeRemainingBytesAsString();
  const auto words = unicorn::cloud::split_command_line(command);
  if (!words) {
    FUZZ_CHECK(command.find_first_of("'\"") != std::string::npos);
    return 0;
  }
  const auto again = unicorn::cloud::split_command_line(joined(*words));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *words);
  if (command.find_first_of("'\"\\") == std::string::npos) {
    std::vector<std::string> plain;
    std::string word;
    for (char c : command) {
      if (!is_blank(c)) {
        word += c;
      } else if (!word.empty()) {
        plain.push_back(std::move(word));
        word.clear();
      }
    }
    if (!word.empty()) plain.push_back(word);
    FUZZ_CHECK(*words == plain);
  }
  return 0;
}
