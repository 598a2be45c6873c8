// printable(): outside text made safe for one log line.

#include <gtest/gtest.h>

#include <string>

#include "util/log_text.h"

namespace {

TEST(LogText, Escapes) {
  static const struct {
    const char* name;
    // A std::string, because an input may hold a NUL: the control-character row passes the length
    // 8 explicitly, since construction from a plain literal would stop at its first byte. Some
    // literals are split in two because a \x escape takes in every hex digit that follows; "\x9b"
    // directly followed by 31m would otherwise be read as one oversized escape.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ASCII unchanged", "GET /unicorn?x=1", "GET /unicorn?x=1"},
      {"empty", "", ""},
      {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"other C0 controls and DEL", std::string("\x00\x07\x1b[31m\x7f", 8), "\\x00\\x07\\x1b[31m\\x7f"},
      {"backslash doubled, so a literal \\x41 stays distinct", "\\x41\\n", "\\\\x41\\\\n"},
      {"letters of other scripts kept", "caf\xC3\xA9 \xD0\xB5\xD0\xB4\xD0\xB8\xD0\xBD \xE4\xB8\x80",
       "caf\xC3\xA9 \xD0\xB5\xD0\xB4\xD0\xB8\xD0\xBD \xE4\xB8\x80"},
      {"emoji kept", "\xF0\x9F\xA6\x84", "\xF0\x9F\xA6\x84"},
      {"highest code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"raw 8-bit CSI byte",
       "/a\x9b"
       "31m",
       "/a\\x9b31m"},
      {"raw bytes 0x80 and 0xff", "\x80\xff", "\\x80\\xff"},
      {"C1 CSI as UTF-8",
       "a\xC2\x9B"
       "2J",
       "a\\u{009B}2J"},
      {"NEL",
       "a\xC2\x85"
       "b",
       "a\\u{0085}b"},
      {"C1 range ends", "\xC2\x80\xC2\x9F\xC2\xA0", "\\u{0080}\\u{009F}\xC2\xA0"},
      {"right-to-left override",
       "abc\xE2\x80\xAE"
       "fed",
       "abc\\u{202E}fed"},
      {"bidi embeddings and pop", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
       "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
      {"bidi isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"directional marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u{200E}\\u{200F}\\u{061C}"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u{2028}b\\u{2029}c"},
      {"neighbours of the escaped ranges kept", "\xE2\x80\x8A\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xB0\xC2\xAC\xC2\xAE",
       "\xE2\x80\x8A\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xB0\xC2\xAC\xC2\xAE"},
      {"zero-width space, joiners, word joiner",
       "a\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0"
       "b",
       "a\\u{200B}\\u{200C}\\u{200D}\\u{2060}b"},
      {"byte order mark and soft hyphen",
       "\xEF\xBB\xBF"
       "ab\xC2\xAD"
       "c",
       "\\u{FEFF}ab\\u{00AD}c"},
      {"invisible operators and deprecated formats", "\xE2\x81\xA4\xE2\x81\xAA\xE2\x81\xAF",
       "\\u{2064}\\u{206A}\\u{206F}"},
      {"Arabic number sign, Mongolian vowel separator", "\xD8\x80\xE1\xA0\x8E", "\\u{0600}\\u{180E}"},
      {"interlinear annotation", "\xEF\xBF\xB9\xEF\xBF\xBB", "\\u{FFF9}\\u{FFFB}"},
      {"tag characters, five hex digits",
       "x\xF3\xA0\x80\x81\xF3\xA0\x81\x81\xF3\xA0\x81\xBF"
       "y",
       "x\\u{E0001}\\u{E0041}\\u{E007F}y"},
      {"musical format controls", "\xF0\x9D\x85\xB3\xF0\x9D\x85\xBA", "\\u{1D173}\\u{1D17A}"},
      {"beside the tags kept", "\xF3\xA0\x80\x80\xF3\xA0\x82\x80", "\xF3\xA0\x80\x80\xF3\xA0\x82\x80"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"overlong three-byte NUL", "\xE0\x80\x80", "\\xe0\\x80\\x80"},
      {"encoded surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"truncated sequence, then ASCII",
       "\xE2\x80"
       "a",
       "\\xe2\\x80a"},
      {"truncated at the end", "ok\xF0\x9F\xA6", "ok\\xf0\\x9f\\xa6"},
      {"lead byte before a good sequence", "\xE2\xC3\xA9", "\\xe2\xC3\xA9"},
      {"lone continuation bytes", "\xA6\x84", "\\xa6\\x84"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are compared as whole strings, length included, so an input cut at a NUL or a
    // dropped trailing byte fails the row as surely as a wrong escape does.
    EXPECT_EQ(unicorn::printable(c.in), c.out);
  }
}

}  // namespace
