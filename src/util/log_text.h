#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unicorn {

// Returns `text` from outside (an error message quoting a name, a request
// path) in a form that cannot forge, split or disguise a log line:
// - ASCII controls as \n, \r, \t or \xHH (0x00-0x1f, 0x7f), and a backslash
//   as \\, so that every backslash in the result starts an escape;
// - each byte that is not part of well-formed UTF-8 (a lone 0x9b, an
//   overlong form, an encoded surrogate, a truncated sequence) as \xHH;
// - the code points that control a terminal or the direction or breaking of
//   lines, and the invisible format characters, as \u{HHHH} (\u{HHHHH} above
//   U+FFFF): C1 controls U+0080-U+009F (NEL, CSI, ...), the bidirectional
//   marks and overrides (U+061C, U+200E, U+200F, U+202A-U+202E,
//   U+2066-U+2069), the separators U+2028, U+2029 and every other format
//   character (Unicode's category Cf: U+00AD soft hyphen, U+200B-U+200D
//   zero-width space and joiners, U+2060 word joiner, U+FEFF, the tag
//   characters U+E0001 and U+E0020-U+E007F, ...).
// Other well-formed UTF-8 (letters of any script, emoji) is kept as is, so
// the result is always well-formed UTF-8. Text that needs no escape is
// returned unchanged.
std::string printable(std::string_view text);

// The most of one text from outside (an error message, a status phrase, a
// process's stderr, the request line of an access line) that a log line
// quotes. Real messages are under 300 bytes. Escaped by printable() (at most
// 4 bytes per byte) a cut text takes at most 4,096 bytes and the marker, so
// a line quoting one stays under the 8 KiB that syslog relays and log
// shippers pass as one record (the line bound is in docs/reliability.md).
inline constexpr std::size_t MAX_OUTSIDE_TEXT = 1024;

// The most of an error text that one log line quotes (a store step's
// failure, a start-up failure): room for one text from outside already cut
// (MAX_OUTSIDE_TEXT and its marker) and the service's own words around it.
// Escaped, at most 6 KiB and the marker.
inline constexpr std::size_t MAX_ERROR_TEXT = MAX_OUTSIDE_TEXT * 3 / 2;

// `text` if it has at most `max` bytes; else its first `max` bytes or fewer
// (never part of a UTF-8 sequence) and " ... (cut: N bytes in all)".
std::string bounded_text(std::string_view text, std::size_t max = MAX_OUTSIDE_TEXT);

}  // namespace unicorn
