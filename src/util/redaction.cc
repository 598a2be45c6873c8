#include "util/redaction.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "util/ascii.h"
#include "util/log_text.h"

namespace unicorn {
namespace {

// Shorter secrets are masked only where they stand alone, and those under
// MIN_SECRET_MASKED not at all: no text could be kept free of them.
constexpr std::size_t MIN_SECRET_MASKED_ANYWHERE = 8;
constexpr std::size_t MIN_SECRET_MASKED = 4;
constexpr std::string_view MASK = "****";

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `secret` is at `i` in `text` and is to be masked there: anywhere
// when long enough, else only where it stands alone.
bool is_masked_at(std::string_view text, std::size_t i, std::string_view secret) {
  if (text.substr(i, secret.size()) != secret) return false;
  if (secret.size() >= MIN_SECRET_MASKED_ANYWHERE) return true;
  const std::size_t end = i + secret.size();
  return (i == 0 || !is_alnum(text[i - 1]) || !is_alnum(secret.front())) &&
         (end == text.size() || !is_alnum(text[end]) || !is_alnum(secret.back()));
}

// The value of the `digits` hex digits at s[i], or -1.
long hex_at(std::string_view s, std::size_t i, std::size_t digits) {
  if (i + digits > s.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + digits; ++k) {
    const int d = hex_value(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code point of the character reference `ent` (between '&' and ';'):
// the XML ones, numeric ones and the HTML names of the characters that
// credentials and their encodings hold.
std::optional<unsigned long> character_reference(std::string_view ent) {
  static constexpr std::pair<std::string_view, char> NAMED[] = {
      {"amp", '&'},   {"lt", '<'},     {"gt", '>'},     {"quot", '"'},   {"apos", '\''},   {"sol", '/'},
      {"plus", '+'},  {"equals", '='}, {"percnt", '%'}, {"lowbar", '_'}, {"colon", ':'},   {"period", '.'},
      {"bsol", '\\'}, {"num", '#'},    {"semi", ';'},   {"Tab", '\t'},   {"NewLine", '\n'}};
  for (const auto& [name, c] : NAMED) {
    if (ent == name) return static_cast<unsigned char>(c);
  }
  if (ent.size() < 2 || ent[0] != '#') return std::nullopt;
  const bool hex = ent[1] == 'x' || ent[1] == 'X';
  const std::string_view digits = ent.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  unsigned long cp = 0;
  for (char c : digits) {
    const int d = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    if (cp > 0x10FFFF) return std::nullopt;
  }
  return cp;
}

// Decodes the one escape that starts at s[i], if any: %HH; a JSON or C
// escape (\uHHHH with surrogate pairs, \xHH, \n, \/, ...); a character
// reference (&#47;, &#x2F;, &amp;). Appends what it stands for to `out` and
// returns its length, or 0 when s[i] starts none.
std::size_t decode_escape(std::string_view s, std::size_t i, std::string& out) {
  constexpr std::size_t MAX_REFERENCE = 12;  // "&#x0010FFFF;"
  const char c = s[i];
  if (c == '%') {
    const long v = hex_at(s, i + 1, 2);
    if (v < 0) return 0;
    out.push_back(static_cast<char>(v));
    return 3;
  }
  if (c == '&') {
    const std::size_t semi = s.substr(i, MAX_REFERENCE).find(';');
    if (semi == std::string_view::npos) return 0;
    const auto cp = character_reference(s.substr(i + 1, semi - 1));
    if (!cp) return 0;
    append_utf8(out, *cp);
    return semi + 1;
  }
  if (c != '\\' || i + 1 >= s.size()) return 0;
  switch (s[i + 1]) {
    case 'u': {
      long cp = hex_at(s, i + 2, 4);
      if (cp < 0) return 0;
      std::size_t n = 6;
      if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i + 6, 2) == "\\u") {
        const long low = hex_at(s, i + 8, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          n = 12;
        }
      }
      append_utf8(out, static_cast<unsigned long>(cp));
      return n;
    }
    case 'x': {
      const long v = hex_at(s, i + 2, 2);
      if (v < 0) return 0;
      out.push_back(static_cast<char>(v));
      return 4;
    }
    case 'n': out.push_back('\n'); return 2;
    case 'r': out.push_back('\r'); return 2;
    case 't': out.push_back('\t'); return 2;
    case 'b': out.push_back('\b'); return 2;
    case 'f': out.push_back('\f'); return 2;
    case '/':
    case '\\':
    case '"':
    case '\'': out.push_back(s[i + 1]); return 2;
    default: return 0;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A text as it reads once decoded: each byte with the span of the original
// text it stands for, so that a secret found here is masked there.
struct DecodedText {
  std::string bytes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // [begin, end) in the original
};

// One round: every escape decoded and every blank (line breaks included)
// dropped. Sets `changed` when there was anything to do.
DecodedText decode_round(const DecodedText& in, bool& changed) {
  DecodedText out;
  out.bytes.reserve(in.bytes.size());
  out.spans.reserve(in.bytes.size());
  std::string unit;
  for (std::size_t i = 0; i < in.bytes.size();) {
    unit.clear();
    std::size_t n = decode_escape(in.bytes, i, unit);
    if (n == 0) {
      n = 1;
      unit.push_back(in.bytes[i]);
    } else {
      changed = true;
    }
    const std::pair<std::uint32_t, std::uint32_t> span{in.spans[i].first, in.spans[i + n - 1].second};
    for (char b : unit) {
      if (is_blank(b)) {
        changed = true;
        continue;
      }
      out.bytes.push_back(b);
      out.spans.push_back(span);
    }
    i += n;
  }
  return out;
}

// `text` decoded round after round until nothing changes; nullopt when it
// would still change after MAX_DECODING_ROUNDS (or is too large to map).
std::optional<DecodedText> decoded_text(std::string_view text) {
  if (text.size() >= UINT32_MAX) return std::nullopt;
  DecodedText d;
  d.bytes = text;
  d.spans.reserve(text.size());
  for (std::uint32_t i = 0; i < text.size(); ++i) d.spans.emplace_back(i, i + 1);
  for (int round = 0; round <= MAX_DECODING_ROUNDS; ++round) {
    bool changed = false;
    DecodedText next = decode_round(d, changed);
    if (!changed) return d;
    if (round == MAX_DECODING_ROUNDS) break;
    d = std::move(next);
  }
  return std::nullopt;
}

// Only these characters start something decode_round() changes.
bool needs_decoding(std::string_view text) { return text.find_first_of("%&\\ \t\n\r\v\f") != std::string_view::npos; }

}  // namespace

std::string decode_xml_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const auto semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::optional<unsigned long> cp;
    if (ent == "amp" || ent == "lt" || ent == "gt" || ent == "quot" || ent == "apos" || ent.starts_with('#')) {
      cp = character_reference(ent);
    }
    if (cp) {
      append_utf8(out, *cp);
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

Secrets& Secrets::insert(std::string_view value, bool case_insensitive) {
  if (value.size() < MIN_SECRET_MASKED) return *this;
  Value v{case_insensitive ? ascii_lower(value) : std::string(value), {}, case_insensitive};
  // A value is searched for in a decoded text as it reads decoded itself;
  // one that would not decode within the rounds is searched for as it is.
  const auto decoded = decoded_text(v.raw);
  v.decoded = decoded ? decoded->bytes : v.raw;
  if (case_insensitive) v.decoded = ascii_lower(v.decoded);
  const bool known = std::any_of(values_.begin(), values_.end(), [&](const Value& w) {
    return w.raw == v.raw && w.case_insensitive == v.case_insensitive;
  });
  if (!known) values_.push_back(std::move(v));
  return *this;
}

Secrets& Secrets::add(std::string_view value) { return insert(value, false); }

Secrets& Secrets::add_case_insensitive(std::string_view value) { return insert(value, true); }

Secrets& Secrets::add(const Secrets& other) {
  for (const Value& v : other.values_) {
    const bool known = std::any_of(values_.begin(), values_.end(), [&](const Value& w) {
      return w.raw == v.raw && w.case_insensitive == v.case_insensitive;
    });
    if (!known) values_.push_back(v);
  }
  return *this;
}

std::string Secrets::redact(std::string_view text) const { return bounded_text(mask(text)); }

namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end)

// Every place of `needle` in `hay`, overlapping ones included.
template <typename F>
void for_each_place(std::string_view hay, std::string_view needle, F&& f) {
  for (std::size_t i = hay.find(needle); i != std::string_view::npos; i = hay.find(needle, i + 1)) f(i);
}

}  // namespace

// The spans of `text` that show a secret, as they stand or decoded;
// nullopt when `text` cannot be decoded within the rounds.
std::optional<std::vector<Span>> Secrets::secret_spans(std::string_view text) const {
  std::vector<Span> spans;
  const bool any_case_insensitive = std::any_of(values_.begin(), values_.end(),
                                                [](const Value& v) { return v.case_insensitive; });
  const std::string lowered = any_case_insensitive ? ascii_lower(text) : std::string();
  for (const Value& v : values_) {
    for_each_place(v.case_insensitive ? std::string_view(lowered) : text, v.raw, [&](std::size_t i) {
      if (is_masked_at(v.case_insensitive ? std::string_view(lowered) : text, i, v.raw)) {
        spans.emplace_back(i, i + v.raw.size());
      }
    });
  }
  if (!needs_decoding(text)) {
    // Decoded, the text reads as it is: only a secret that decodes to
    // something else is left to look for.
    for (const Value& v : values_) {
      if (v.decoded == v.raw || v.decoded.size() < MIN_SECRET_MASKED) continue;
      for_each_place(v.case_insensitive ? std::string_view(lowered) : text, v.decoded, [&](std::size_t i) {
        if (is_masked_at(v.case_insensitive ? std::string_view(lowered) : text, i, v.decoded)) {
          spans.emplace_back(i, i + v.decoded.size());
        }
      });
    }
    return spans;
  }
  const auto decoded = decoded_text(text);
  if (!decoded) return std::nullopt;
  const std::string decoded_lowered = any_case_insensitive ? ascii_lower(decoded->bytes) : std::string();
  for (const Value& v : values_) {
    if (v.decoded.size() < MIN_SECRET_MASKED) continue;
    const std::string_view hay = v.case_insensitive ? std::string_view(decoded_lowered) : decoded->bytes;
    for_each_place(hay, v.decoded, [&](std::size_t i) {
      const Span span{decoded->spans[i].first, decoded->spans[i + v.decoded.size() - 1].second};
      // A short secret must stand alone in the text as it is.
      const bool alone = v.decoded.size() >= MIN_SECRET_MASKED_ANYWHERE ||
                         ((span.first == 0 || !is_alnum(text[span.first - 1]) || !is_alnum(v.decoded.front())) &&
                          (span.second == text.size() || !is_alnum(text[span.second]) || !is_alnum(v.decoded.back())));
      if (alone) spans.push_back(span);
    });
  }
  return spans;
}

bool Secrets::shows_secret(std::string_view text) const {
  const auto spans = secret_spans(text);
  return !spans || !spans->empty();
}

std::string Secrets::mask(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  auto spans = secret_spans(text);
  std::string out;
  if (spans) {
    std::sort(spans->begin(), spans->end());
    out.reserve(text.size());
    std::size_t at = 0;  // text before `at` is in `out`
    for (std::size_t k = 0; k < spans->size();) {
      // Overlapping places are masked as one.
      auto [begin, end] = (*spans)[k++];
      while (k < spans->size() && (*spans)[k].first < end) end = std::max(end, (*spans)[k++].second);
      out.append(text.substr(at, begin - at));
      out += MASK;
      at = end;
    }
    out.append(text.substr(at));
  }
  // A secret that holds the mask itself can be made anew by masking
  // ("ab****cd" in "abab****cdcd"), and a text nested deeper than the
  // rounds cannot be searched: such a text is withheld whole, by the first
  // stand-in that shows no secret either.
  if (spans && !shows_secret(out)) return out;
  const std::string_view why = spans ? "(text withheld: it quotes a credential)"
                                     : "(text withheld: too deeply encoded to check for credentials)";
  for (std::string_view stand_in : {why, std::string_view("****")}) {
    if (!shows_secret(stand_in)) return std::string(stand_in);
  }
  return std::string();
}

}  // namespace unicorn
