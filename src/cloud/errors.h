#pragma once
// Error texts in the SDKs' convention:
//   An error occurred (CODE) when calling the OPERATION operation: MESSAGE
// built from a service's error body, with the HTTP status and its reason
// phrase standing in when the body says nothing usable. Pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/credentials.h"
#include "util/log_text.h"

namespace unicorn::cloud {

// The credential values one call knows of, to be masked in any text from
// outside (an error body, a transport fault, a credential source's answer)
// before it becomes an error text: the secret access key and session token
// it signs with, the request's signature, a source's authorization or
// web-identity token. The access key id is not a secret and is kept.
// Immutable once built.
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
  // The secret access key and the session token of `credentials`.
  Secrets& add(const Credentials& credentials);
  // Every value of `other`.
  Secrets& add(const Secrets& other);

  // `text` with each secret replaced by "****". A secret of fewer than 8
  // bytes is masked only where it stands alone (not next to a letter or
  // digit), so that a short test key cannot mask every word. Should the
  // result still show a secret (one that holds "****" itself), a fixed text
  // that shows none stands in for all of it. The result is then cut by
  // bounded_text(): masked first, so a cut never leaves part of a secret
  // showing.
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

// The user information of proxy URLs (whole, the user name, the password):
// what a proxy could quote back in an answer or a refusal.
Secrets proxy_secrets(const std::vector<std::string>& proxy_urls);

// proxy_secrets() of the proxies libcurl takes from the environment
// (http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY), read on first
// use; every call's error texts are masked with them.
const Secrets& environment_proxy_secrets();

// How many rounds of decoding (percent-encoding, JSON escapes, character
// references) a text is undone by before it is searched for secrets.
inline constexpr int MAX_DECODING_ROUNDS = 4;

// Texts from outside are cut by the one helper of the log's text
// (util/log_text.h), as every other text from outside that reaches a line.
using unicorn::bounded_text;
using unicorn::MAX_OUTSIDE_TEXT;

// `message` without the canonical request and string to sign that AWS puts
// into a signature error ("The Canonical String for this request should
// have been ...", "The String-to-Sign should have been ..."): the text is
// cut at the first of them, trailing blanks and line breaks included.
std::string without_signing_details(std::string_view message);

// The standard reason phrase for a status ("Internal Server Error"), or
// `fallback` (the phrase the server sent) for codes not in the table.
std::string http_reason_phrase(long status, std::string_view fallback = {});

// The decoded text of the first <tag>...</tag> in `xml` (elements without
// attributes, as the AWS XML protocols write them); nullopt when absent.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag);

std::string operation_error_text(std::string_view operation, std::string_view code, std::string_view message);

// The two below cut the signing details from the server's message; the
// caller masks the call's Secrets in what they return, which also bounds
// its length (a cut here, before masking, could leave part of a secret).

// S3's REST-XML errors: <Error><Code>..</Code><Message>..</Message></Error>.
std::string xml_error_text(std::string_view operation, long status, std::string_view reason, std::string_view body);

// The JSON protocol's errors (DynamoDB): {"__type": "...#Code", "message": ...}.
std::string json_error_text(std::string_view operation, long status, std::string_view reason, std::string_view body);

}  // namespace unicorn::cloud
