#pragma once
// The cloud library's small text helpers: trimming, durations.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "util/ascii.h"

namespace unicorn::cloud {

// ASCII case and hex digits are util/'s (util/ascii.h), shared with the
// masking of secrets.
using unicorn::ascii_lower;
using unicorn::equals_ignoring_case;
using unicorn::hex_value;

// `s` without the characters of `front` at its start and of `back` at its
// end. The callers' rules differ (a header line keeps a leading CR, a
// profile line has no LF), so each names its own sets.
constexpr std::string_view trim(std::string_view s, std::string_view front, std::string_view back) {
  while (!s.empty() && front.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && back.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// "2 s" for whole seconds, otherwise "1500 ms".
inline std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace unicorn::cloud
