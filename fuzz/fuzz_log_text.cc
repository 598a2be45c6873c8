// What reaches a log line from outside: printable() gives well-formed UTF-8
// with no control, C1, bidirectional, separator or invisible format character, every
// backslash starts one of its escapes, and the escapes undo to the exact
// input (so no two inputs look alike). Secrets::redact() leaves no secret
// of 4 bytes or more where it would be masked, and shorter (or empty)
// secrets change nothing.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "util/log_text.h"
#include "util/redaction.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Undoes printable(); aborts on a backslash that starts no escape.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    FUZZ_CHECK(i + 1 < s.size());
    const char e = s[++i];
    if (e == '\\') {
      out += '\\';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'x') {
      FUZZ_CHECK(i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0);
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(e == 'u' && i + 1 < s.size() && s[i + 1] == '{');
      const std::size_t close = s.find('}', i + 2);
      FUZZ_CHECK(close != std::string_view::npos && close - (i + 2) >= 4 && close - (i + 2) <= 6);
      std::uint32_t cp = 0;
      for (std::size_t k = i + 2; k < close; ++k) {
        FUZZ_CHECK(hex(s[k]) >= 0);
        cp = cp * 16 + static_cast<std::uint32_t>(hex(s[k]));
      }
      // Four digits at least, and no more than the code point needs.
      FUZZ_CHECK(close - (i + 2) == 4 || hex(s[i + 2]) != 0);
      append_utf8(out, cp);
      i = close;
    }
  }
  return out;
}

// No code point that moves a terminal's cursor, turns text around or breaks
// a line. Precondition: `s` is well-formed UTF-8.
bool has_forbidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if (c < 0xe0) {
      cp = c & 0x1f, n = 2;
    } else if (c < 0xf0) {
      cp = c & 0x0f, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
        (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029) {
      return true;
    }
    // Format characters (Cf) that hide or change the text beside them.
    if (cp == 0x00ad || (cp >= 0x200b && cp <= 0x200d) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff ||
        cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f)) {
      return true;
    }
    i += n;
  }
  return false;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where redact() must have masked `secret`: anywhere when 8 bytes or more,
// else where it stands alone.
bool shows(std::string_view text, std::string_view secret) {
  for (std::size_t i = text.find(secret); i != std::string_view::npos; i = text.find(secret, i + 1)) {
    if (secret.size() >= 8) return true;
    const std::size_t end = i + secret.size();
    if ((i == 0 || !is_alnum(text[i - 1]) || !is_alnum(secret.front())) &&
        (end == text.size() || !is_alnum(text[end]) || !is_alnum(secret.back()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> secrets;
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) secrets.push_back(in.ConsumeRandomLengthString(24));
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string shown = unicorn::printable(text);
  FUZZ_CHECK(fuzz::is_utf8(shown));
  FUZZ_CHECK(!has_forbidden(shown));
  FUZZ_CHECK(unescape(shown) == text);

  unicorn::Secrets set;
  for (const std::string& s : secrets) set.add(s);
  const std::string redacted = set.redact(text);
  bool any = false;
  for (const std::string& s : secrets) {
    if (s.size() < 4) continue;  // too short to mask: ignored
    any = true;
    FUZZ_CHECK(!shows(redacted, s));
  }
  if (!any) FUZZ_CHECK(redacted == text);

  // A secret of 8 bytes or more quoted after the text in a form a reader
  // can undo is masked there: every byte percent-encoded in lower case,
  // JSON-escaped, or the secret wrapped every 3 bytes. ('|' keeps the text's
  // end from being read as part of an escape; the whole may also be
  // withheld.) Only for secrets of printable ASCII without the characters
  // that start an escape, as credentials are: one such as "\\\\" reads as
  // something else once decoded, and is masked as it stands.
  for (const std::string& s : secrets) {
    if (s.size() < 8 || !std::all_of(s.begin(), s.end(), [](char c) {
          return c > 0x20 && c < 0x7f && c != '|' && c != '%' && c != '&' && c != '\\';
        })) {
      continue;
    }
    std::string percent, json, wrapped;
    for (std::size_t i = 0; i < s.size(); ++i) {
      static constexpr char HEX[] = "0123456789abcdef";
      const unsigned char c = static_cast<unsigned char>(s[i]);
      percent += {'%', HEX[c >> 4], HEX[c & 0xf]};
      json += {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xf]};
      if (i > 0 && i % 3 == 0) wrapped += '\n';
      wrapped += s[i];
    }
    for (const std::string& form : {percent, json, wrapped}) {
      const std::string masked = set.mask(text + "|" + form + "|");
      // (Another secret holding '|' may take the last one into its mask.)
      FUZZ_CHECK(masked.ends_with("****|") || masked.ends_with("****") || masked.starts_with("(text withheld") ||
                 masked.empty());
    }
  }
  return 0;
}
