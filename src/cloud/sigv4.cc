#include "cloud/sigv4.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <memory>

#include "cloud/crypto.h"
#include "cloud/text.h"
#include "cloud/url.h"

namespace unicorn::cloud {
namespace {

// Appends `v` trimmed, with every run of white space (obs-fold line breaks
// included) folded into one space, as the SDKs do.
void append_folded(std::string& out, std::string_view v) {
  bool any = false;
  bool pending_space = false;
  for (unsigned char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      // Leading white space leaves this false, and a trailing run is never written because the
      // space goes out only ahead of a further character: "  a \t b " becomes "a b".
      pending_space = any;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    any = true;
    out.push_back(static_cast<char>(c));
  }
}

// RFC 3986 dot-segment removal, also collapsing empty segments ("//"),
// which the services other than S3 require.
std::string normalize_path(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" gives "/a" and the path cannot
      // climb above its root.
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = path.front() == '/' ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) result.push_back('/');
    result.append(out[k]);
  }
  // Keeps a trailing slash, which the split above lost as an empty segment: "/a/./b//../c/" gives
  // "/a/c/". With no segments left the result is already "/", and a second slash would be wrong.
  if (path.back() == '/' && !out.empty()) result.push_back('/');
  return result;
}

void set_header(std::vector<Header>& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return equals_ignoring_case(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

// Header names in canonical order: by their lower-case form, byte by byte.
bool lower_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so that bytes above 0x7F sort after ASCII whether or not plain char is
    // signed.
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The headers sorted by lower-case name; repeated names (in any case) stay
// next to each other in the order given.
std::vector<const Header*> canonical_order(const std::vector<Header>& headers) {
  // The pointers refer into `headers`, which must stay alive and unchanged while the order is in
  // use.
  std::vector<const Header*> order;
  order.reserve(headers.size());
  for (const Header& h : headers) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(),
                   [](const Header* a, const Header* b) { return lower_less(a->name, b->name); });
  return order;
}

void append_lower(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(ascii_lower(c));
}

// "name:value\n" per name, the values of a repeated name joined by ','.
void append_canonical_headers(std::string& out, const std::vector<const Header*>& order) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && equals_ignoring_case(order[i]->name, order[i - 1]->name)) {
      out.back() = ',';
    } else {
      append_lower(out, order[i]->name);
      out.push_back(':');
    }
    append_folded(out, order[i]->value);
    out.push_back('\n');
  }
}

// The lower-case names, each once, joined by ';'.
void append_signed_header_names(std::string& out, const std::vector<const Header*>& order) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && equals_ignoring_case(order[i]->name, order[i - 1]->name)) continue;
    if (out.size() > start) out.push_back(';');
    append_lower(out, order[i]->name);
  }
}

void append_canonical_uri(std::string& out, std::string_view path, const SigningRules& rules) {
  // With both rules off the path is used as given, and appending it directly saves the copies
  // canonical_uri would make.
  if (!rules.normalize_path && !rules.encode_path) {
    out.append(path.empty() ? "/" : path);
    return;
  }
  out += canonical_uri(path, rules);
}

// The canonical request into `out`, the signed header names into `names`.
void build_canonical_request(std::string& out, std::string& names, const SigningRequest& r, const SigningRules& rules) {
  const std::vector<const Header*> order = canonical_order(r.headers);
  append_signed_header_names(names, order);
  out.reserve(r.method.size() + r.path.size() + 64 * (r.headers.size() + 2) + names.size() + r.payload_sha256.size());
  out.append(r.method).push_back('\n');
  append_canonical_uri(out, r.path, rules);
  out.push_back('\n');
  if (!r.query.empty()) out += canonical_query(r.query);
  // Written even without a query: the canonical form then needs an empty line here.
  out.push_back('\n');
  append_canonical_headers(out, order);
  // Each header already ends in a newline, so this one makes the blank line before the signed
  // names.
  out.push_back('\n');
  out.append(names).push_back('\n');
  out.append(r.payload_sha256);
}

void append_credential_scope(std::string& out, const SigningScope& scope) {
  // The first eight characters of the timestamp are the day: "20250102T030405Z" with us-east-1 and
  // s3 gives "20250102/us-east-1/s3/aws4_request".
  out.append(std::string_view(scope.amz_date).substr(0, 8))
      .append("/")
      .append(scope.region)
      .append("/")
      .append(scope.service)
      .append("/aws4_request");
}

}  // namespace

std::string SigningScope::credential_scope() const {
  std::string out;
  append_credential_scope(out, *this);
  return out;
}

std::string canonical_uri(std::string_view path, const SigningRules& rules) {
  std::string p = rules.normalize_path ? normalize_path(path) : std::string(path.empty() ? "/" : path);
  return rules.encode_path ? uri_encode(p, true) : p;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  // Encoding comes before sorting because the order is defined on the encoded text.
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(encoded.begin(), encoded.end());  // by name, then value
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    // The '=' is written for an empty value too, so a bare "acl" becomes "acl=".
    out.append(k).append(1, '=').append(v);
  }
  return out;
}

std::string canonical_headers(const std::vector<Header>& headers) {
  std::string out;
  append_canonical_headers(out, canonical_order(headers));
  return out;
}

std::string signed_header_names(const std::vector<Header>& headers) {
  std::string out;
  append_signed_header_names(out, canonical_order(headers));
  return out;
}

// Takes the headers as they stand; the ones sign_request adds appear only if the caller has
// already set them.
std::string canonical_request(const SigningRequest& r, const SigningRules& rules) {
  std::string out, names;
  build_canonical_request(out, names, r, rules);
  return out;
}

std::string string_to_sign(const SigningScope& scope, std::string_view canonical_request) {
  std::string out;
  // Room for the 17 characters of the algorithm line, the timestamp, the scope with its 8-digit
  // day, and 64 hex digits of SHA-256. It only spares reallocations.
  out.reserve(17 + scope.amz_date.size() + 1 + 8 + scope.region.size() + scope.service.size() + 16 + 1 + 64);
  out.append("AWS4-HMAC-SHA256\n").append(scope.amz_date).push_back('\n');
  append_credential_scope(out, scope);
  out.push_back('\n');
  out += sha256_hex(canonical_request);
  return out;
}

std::string signing_key(std::string_view secret, const SigningScope& scope) {
  // Each result is the key of the next HMAC, so the order of day, region, service and terminator
  // is part of the key.
  std::string k = hmac_sha256("AWS4" + std::string(secret), scope.date());
  k = hmac_sha256(k, scope.region);
  k = hmac_sha256(k, scope.service);
  return hmac_sha256(k, "aws4_request");
}

namespace {

// The signing key depends only on the secret, the day, the region and the
// service, and costs four HMACs: each thread keeps the few it has used
// (typically one per service it talks to) instead of deriving it for
// every request, each set up as an HMAC key once.
const HmacSha256Key& cached_signing_key(std::string_view secret, const SigningScope& scope) {
  struct Entry {
    std::string secret, date, region, service;
    std::unique_ptr<HmacSha256Key> key;
  };
  thread_local std::array<Entry, 4> cache;
  thread_local std::size_t next = 0;
  const std::string_view date = std::string_view(scope.amz_date).substr(0, 8);
  for (const Entry& e : cache) {
    // An unused entry has a null key and empty strings; testing the key first keeps it from
    // matching and being dereferenced.
    if (e.key && e.secret == secret && e.date == date && e.region == scope.region && e.service == scope.service)
      return *e.key;
  }
  // Slots are reused in turn, so a fifth distinct combination replaces the first. The returned
  // reference lasts only until a later miss on this thread refills its slot; use it at once.
  Entry& e = cache[next++ % cache.size()];
  e = Entry{std::string(secret), std::string(date), scope.region, scope.service,
            std::make_unique<HmacSha256Key>(signing_key(secret, scope))};
  return *e.key;
}

}  // namespace

std::string authorization_header(std::string_view access_key_id, const SigningScope& scope,
                                 std::string_view signed_headers, std::string_view signature_hex) {
  std::string out;
  out.reserve(28 + access_key_id.size() + 1 + 8 + scope.region.size() + scope.service.size() + 16 + 16 +
              signed_headers.size() + 12 + signature_hex.size());
  out.append("AWS4-HMAC-SHA256 Credential=").append(access_key_id).push_back('/');
  append_credential_scope(out, scope);
  out.append(", SignedHeaders=").append(signed_headers).append(", Signature=").append(signature_hex);
  return out;
}

SignatureParts sign_request(SigningRequest& request, const Credentials& credentials, const SigningScope& scope,
                            const SigningRules& rules) {
  std::erase_if(request.headers, [](const Header& h) { return equals_ignoring_case(h.name, "Authorization"); });
  set_header(request.headers, "X-Amz-Date", scope.amz_date);
  if (!credentials.session_token.empty()) {
    set_header(request.headers, "X-Amz-Security-Token", credentials.session_token);
  }
  if (rules.content_sha256_header) set_header(request.headers, "X-Amz-Content-SHA256", request.payload_sha256);

  SignatureParts parts;
  std::string names;
  build_canonical_request(parts.canonical_request, names, request, rules);
  parts.string_to_sign = string_to_sign(scope, parts.canonical_request);
  parts.signature = hex_encode(cached_signing_key(credentials.secret_access_key, scope).mac(parts.string_to_sign));
  parts.authorization = authorization_header(credentials.access_key_id, scope, names, parts.signature);
  request.headers.push_back(Header{"Authorization", parts.authorization});
  return parts;
}

std::string amz_date(Clock::time_point when) {
  // Each thread keeps the text of the last second it formatted.
  thread_local std::time_t last = -1;
  // Sixteen characters such as "20250102T030405Z" and the terminating NUL.
  thread_local char text[17] = "";
  const std::time_t t = Clock::to_time_t(when);
  if (t != last) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    if (std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm) == 0) text[0] = '\0';
    // A failed format stores -1 rather than this second, so the next call tries again instead of
    // reusing the empty text.
    last = text[0] ? t : -1;
  }
  return text;
}

}  // namespace unicorn::cloud
