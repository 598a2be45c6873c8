#include "util/log_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

namespace unicorn {
namespace {

constexpr char HEX_LOWER[] = "0123456789abcdef";
constexpr char HEX_UPPER[] = "0123456789ABCDEF";

bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

// Code points that are well-formed but must not reach a terminal or a log
// viewer raw: they move the cursor, reverse the text after them or break
// the line; or, as format characters (Unicode's category Cf), they are
// invisible or change how the text beside them is shown, so that a line
// would not show what was sent.
bool is_escaped_code_point(std::uint32_t cp) {
  static constexpr std::pair<std::uint32_t, std::uint32_t> RANGES[] = {
      {0x0080, 0x009f},  // C1 controls
      {0x00ad, 0x00ad},  // soft hyphen
      {0x0600, 0x0605},  // Arabic number signs
      {0x061c, 0x061c},  // Arabic letter mark
      {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
      {0x08e2, 0x08e2},   {0x180e, 0x180e},  // Mongolian vowel separator
      {0x200b, 0x200f},                      // zero-width space, (non-)joiner, LRM, RLM
      {0x2028, 0x202e},                      // line and paragraph separators, embeddings and overrides
      {0x2060, 0x206f},                      // word joiner, invisible operators, isolates, deprecated formats
      {0xfeff, 0xfeff},                      // zero-width no-break space (byte order mark)
      {0xfff9, 0xfffb},                      // interlinear annotation
      {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
      {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},  // language tag
      {0xe0020, 0xe007f},                                          // tag characters
  };
  return std::any_of(std::begin(RANGES), std::end(RANGES),
                     [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

// The length of the well-formed UTF-8 sequence at the start of `s` (2 to 4)
// and its code point, or 0 when `s` does not start with one.
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t n;
  std::uint32_t min;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2, cp = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3, cp = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void append_byte_escape(std::string& out, unsigned char c) {
  out += "\\x";
  out += HEX_LOWER[c >> 4];
  out += HEX_LOWER[c & 0xf];
}

// At least four hex digits: \u{00AD}, \u{E0041}.
void append_code_point_escape(std::string& out, std::uint32_t cp) {
  out += "\\u{";
  int shift = 12;
  while (shift < 20 && (cp >> (shift + 4)) != 0) shift += 4;
  for (; shift >= 0; shift -= 4) out += HEX_UPPER[(cp >> shift) & 0xf];
  out += '}';
}

}  // namespace

std::string printable(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return is_plain_ascii(static_cast<unsigned char>(c)); })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_plain_ascii(c)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default: append_byte_escape(out, c); break;
      }
      ++i;
    } else {
      std::uint32_t cp = 0;
      const std::size_t n = utf8_sequence(text.substr(i), cp);
      if (n == 0) {
        // Not UTF-8: this byte alone, then look for a sequence at the next.
        append_byte_escape(out, c);
        ++i;
      } else {
        if (is_escaped_code_point(cp)) {
          append_code_point_escape(out, cp);
        } else {
          out.append(text.substr(i, n));
        }
        i += n;
      }
    }
  }
  return out;
}

std::string bounded_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t keep = max;
  // Back to the start of a UTF-8 sequence: a continuation byte is 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80 && max - keep < 3) --keep;
  return std::string(text.substr(0, keep)) + " ... (cut: " + std::to_string(text.size()) + " bytes in all)";
}

}  // namespace unicorn
