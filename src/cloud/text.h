#pragma once
// The cloud library's small text helpers: ASCII case, hex digits, trimming, durations.
// (errno_text lives with the file helpers, cloud/file_io.h.)

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

namespace unicorn::cloud {

// ASCII only, whatever the locale: header names, schemes, "true".
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

// The value of a hex digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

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
