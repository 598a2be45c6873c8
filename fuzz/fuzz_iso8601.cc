// The ISO 8601 times of credentials' Expiration. Whatever is accepted has
// the documented shape with every field in range (no 2024-13-45T25:61:00Z
// rolled over into another date); and every time from year 0000 to 9999
// written in that shape, with or without fraction or offset, reads back as
// itself, or as the nearer end of 1970-2200 outside that span.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cloud/credential_sources.h"
#include "fuzz_check.h"

namespace {

using namespace std::chrono;

bool digits_at(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (s.size() < at + n) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The shape and ranges an accepted text must have.
bool well_formed(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!(s.size() >= 19 && digits_at(s, 0, 4, y) && s[4] == '-' && digits_at(s, 5, 2, mo) && s[7] == '-' &&
        digits_at(s, 8, 2, d) && s[10] == 'T' && digits_at(s, 11, 2, h) && s[13] == ':' && digits_at(s, 14, 2, mi) &&
        s[16] == ':' && digits_at(s, 17, 2, sec))) {
    return false;
  }
  if (!year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}.ok()) return false;
  if (h > 23 || mi > 59 || sec > 60) return false;
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return false;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  if (rest.empty() || rest == "Z" || rest == "z") return true;
  int oh, om;
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits_at(rest, 1, 2, oh) && rest[3] == ':' &&
         digits_at(rest, 4, 2, om) && oh <= 23 && om <= 59;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    // A time written the way the sources write it.
    const auto t = sys_seconds{seconds{in.ConsumeIntegralInRange<std::int64_t>(-62167219200, 253402300799)}};
    const int offset_min = in.ConsumeIntegralInRange<int>(-(23 * 60 + 59), 23 * 60 + 59);
    const int style = in.ConsumeIntegralInRange<int>(0, 3);  // Z, offset, fraction + Z, none
    const sys_seconds local = style == 1 ? t + minutes{offset_min} : t;
    const auto day_start = floor<days>(local);
    const year_month_day ymd{day_start};
    const hh_mm_ss hms{local - day_start};
    if (static_cast<int>(ymd.year()) < 0 || static_cast<int>(ymd.year()) > 9999) return 0;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    std::string s = text;
    if (style == 0) s += "Z";
    if (style == 2) s += ".123456Z";
    if (style == 1) {
      const int a = offset_min < 0 ? -offset_min : offset_min;
      std::snprintf(text, sizeof text, "%c%02d:%02d", offset_min < 0 ? '-' : '+', a / 60, a % 60);
      s += text;
    }
    const auto parsed = unicorn::cloud::parse_iso8601(s);
    FUZZ_CHECK(parsed.has_value());
    // Outside what the clock holds comfortably: the nearest end.
    const sys_seconds expected = std::clamp(t, sys_seconds{sys_days{1970y / January / 1}},
                                            sys_seconds{sys_days{2200y / January / 1}});
    FUZZ_CHECK(*parsed == unicorn::cloud::Clock::time_point(expected));
    return 0;
  }
  const std::string text = in.ConsumeRemainingBytesAsString();
  if (unicorn::cloud::parse_iso8601(text)) FUZZ_CHECK(well_formed(text));
  return 0;
}
