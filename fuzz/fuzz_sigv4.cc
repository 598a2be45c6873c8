// SigV4 canonical request from arbitrary method, path, query and headers,
// under both signing rule sets; then a full signature.
//
// Checked: the normalised path has no empty, "." or ".." segments and is
// idempotent; the encoded path and query use only unreserved characters
// and %XX escapes; signed header names are lower-case, sorted and unique;
// signing appends exactly one Authorization header.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/sigv4.h"
#include "fuzz_check.h"

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Only unreserved bytes and well-formed upper-case %XX escapes (and '/'
// when allowed).
bool encoded_only(std::string_view s, bool slash_ok) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (unreserved(c) || (slash_ok && c == '/')) continue;
    if (c != '%' || i + 2 >= s.size()) return false;
    for (int k = 1; k <= 2; ++k) {
      const char h = s[i + k];
      if (!(std::isdigit(static_cast<unsigned char>(h)) || (h >= 'A' && h <= 'F'))) return false;
    }
    i += 2;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const auto j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  unicorn::cloud::SigningRequest req;
  req.method = in.ConsumeRandomLengthString(16);
  req.path = in.ConsumeRandomLengthString(256);
  const std::size_t queries = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < queries; ++i)
    req.query.emplace_back(in.ConsumeRandomLengthString(32), in.ConsumeRandomLengthString(32));
  const std::size_t headers = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < headers; ++i)
    req.headers.push_back({in.ConsumeRandomLengthString(24), in.ConsumeRandomLengthString(64)});
  req.payload_sha256 = in.ConsumeRandomLengthString(64);
  const bool with_token = in.ConsumeBool();

  // Normalised path (the clients always sign absolute paths): stays
  // absolute, no empty or dot segments, idempotent.
  constexpr unicorn::cloud::SigningRules NORMALIZE_ONLY{true, false, false};
  const std::string absolute = req.path.starts_with('/') ? req.path : "/" + req.path;
  const std::string normalized = unicorn::cloud::canonical_uri(absolute, NORMALIZE_ONLY);
  FUZZ_CHECK(normalized.starts_with('/'));
  FUZZ_CHECK(unicorn::cloud::canonical_uri(normalized, NORMALIZE_ONLY) == normalized);
  {
    std::string_view inner = normalized;
    if (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
    if (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
    if (!inner.empty())
      for (std::string_view seg : split(inner, '/')) FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..");
  }

  const std::string standard_uri = unicorn::cloud::canonical_uri(req.path, unicorn::cloud::STANDARD_SIGNING);
  FUZZ_CHECK(encoded_only(standard_uri, true));
  const std::string s3_uri = unicorn::cloud::canonical_uri(req.path, unicorn::cloud::S3_SIGNING);
  FUZZ_CHECK(s3_uri == (req.path.empty() ? "/" : req.path));

  const std::string query = unicorn::cloud::canonical_query(req.query);
  if (!req.query.empty()) {
    const auto pairs = split(query, '&');
    FUZZ_CHECK(pairs.size() == req.query.size());
    std::vector<std::pair<std::string_view, std::string_view>> kv;
    for (std::string_view p : pairs) {
      const auto eq = p.find('=');
      FUZZ_CHECK(eq != std::string_view::npos);
      kv.emplace_back(p.substr(0, eq), p.substr(eq + 1));
      FUZZ_CHECK(encoded_only(kv.back().first, false) && encoded_only(kv.back().second, false));
    }
    // By encoded name, then value.
    FUZZ_CHECK(std::is_sorted(kv.begin(), kv.end()));
  } else {
    FUZZ_CHECK(query.empty());
  }

  const std::string names = unicorn::cloud::signed_header_names(req.headers);
  const bool plain_names = std::none_of(req.headers.begin(), req.headers.end(), [](const unicorn::cloud::Header& h) {
    return h.name.find(';') != std::string::npos;
  });
  if (!names.empty() && plain_names) {
    const auto list = split(names, ';');
    FUZZ_CHECK(std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) == list.end());
    for (std::string_view n : list)
      FUZZ_CHECK(std::none_of(n.begin(), n.end(), [](unsigned char c) { return std::isupper(c); }));
  }

  for (const unicorn::cloud::SigningRules* rules : {&unicorn::cloud::S3_SIGNING, &unicorn::cloud::STANDARD_SIGNING}) {
    const std::string creq = unicorn::cloud::canonical_request(req, *rules);
    FUZZ_CHECK(creq.starts_with(req.method + "\n"));
    FUZZ_CHECK(creq.ends_with("\n" + names + "\n" + req.payload_sha256));

    unicorn::cloud::SigningRequest signing = req;
    unicorn::cloud::Credentials creds{
        "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", with_token ? "token" : "", {}};
    const unicorn::cloud::SigningScope scope{"20150830T123600Z", "us-east-1", "service"};
    const unicorn::cloud::SignatureParts parts = unicorn::cloud::sign_request(signing, creds, scope, *rules);
    const auto authorizations = std::count_if(signing.headers.begin(), signing.headers.end(), [](const auto& h) {
      return h.name.size() == 13 && std::equal(h.name.begin(), h.name.end(), "authorization", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
             });
    });
    FUZZ_CHECK(authorizations == 1);
    FUZZ_CHECK(parts.authorization.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"));
    FUZZ_CHECK(parts.authorization.size() >= 64 && parts.authorization.find("Signature=") != std::string::npos);
  }
  return 0;
}
