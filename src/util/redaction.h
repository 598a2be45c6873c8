#pragma once
// The one cleaner of secrets: every text from outside that may quote a
// credential (an error body, a transport fault, a credential source's answer,
// a driver's log line) is masked by a Secrets before it becomes an error text
// or reaches a log line. Pure functions and an immutable value type.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unicorn {

// The secret values one call or one client knows of, to be masked in any
// text from outside: a secret access key and session token, a request's
// signature, a source's authorization or web-identity token, a password. An
// access key id is not a secret and is not added. Immutable once built.
//
// A value is masked in every form a reader of the text could undo: as it
// stands; percent-encoded (either case of hex digits, any of its bytes
// encoded or not); with JSON escapes (\uHHHH, \/, ...) or XML/HTML
// character references (&#47;, &#x2F;, &amp;, ...) in place of any of its
// bytes; these nested (up to MAX_DECODING_ROUNDS deep); and broken across
// lines or blanks (a token wrapped at 76 columns). A text that still
// decodes further after that many rounds is withheld whole.
class Secrets {
 public:
  // Adds `value`. A value under 4 bytes (empty included) is ignored: no
  // text could be kept free of it, and no credential is that short.
  Secrets& add(std::string_view value);
  // Adds `value` to be masked without regard to ASCII case (a hex
  // signature, which reads the same in either case).
  Secrets& add_case_insensitive(std::string_view value);
  // Every value of `other`.
  Secrets& add(const Secrets& other);

  // `text` with each secret replaced by "****". A secret of fewer than 8
  // bytes is masked only where it stands alone (not next to a letter or
  // digit), so that a short test key cannot mask every word. Should the
  // result still show a secret (one that holds "****" itself), a fixed text
  // that shows none stands in for all of it. The result is then cut by
  // bounded_text() (util/log_text.h): masked first, so a cut never leaves
  // part of a secret showing.
  std::string redact(std::string_view text) const;
  // The same without the cut, for texts whose length their source bounds.
  std::string mask(std::string_view text) const;

 private:
  struct Value {
    std::string raw;      // as added (lower case when case_insensitive)
    std::string decoded;  // decoded as a text is before it is searched
    bool case_insensitive;
  };
  Secrets& insert(std::string_view value, bool case_insensitive);
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> secret_spans(std::string_view text) const;
  bool shows_secret(std::string_view text) const;

  std::vector<Value> values_;
};

// How many rounds of decoding (percent-encoding, JSON escapes, character
// references) a text is undone by before it is searched for secrets.
inline constexpr int MAX_DECODING_ROUNDS = 4;

// `s` with XML's character references decoded (&amp;, &lt;, &gt;, &quot;,
// &apos;, &#N; and &#xH;) as the cleaner decodes them; any other '&' and
// what follows it are kept as they stand. For the text of an XML element.
std::string decode_xml_text(std::string_view s);

}  // namespace unicorn
