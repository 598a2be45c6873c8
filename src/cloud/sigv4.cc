#include "cloud/sigv4.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <map>

#include "cloud/crypto.h"
#include "cloud/text.h"
#include "cloud/url.h"

namespace cloud {
namespace {

// Trims and folds every run of white space (obs-fold line breaks included)
// into one space, as the SDKs do.
std::string fold_value(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (unsigned char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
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
  if (path.back() == '/' && !out.empty()) result.push_back('/');
  return result;
}

void set_header(std::vector<Header>& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

// Sorted lower-case name -> canonical value (repeated names joined by ',').
std::map<std::string, std::string> grouped(const std::vector<Header>& headers) {
  std::map<std::string, std::string> m;
  for (const Header& h : headers) {
    auto [it, inserted] = m.try_emplace(ascii_lower(h.name), fold_value(h.value));
    if (!inserted) {
      it->second.push_back(',');
      it->second += fold_value(h.value);
    }
  }
  return m;
}

}  // namespace

std::string SigningScope::credential_scope() const {
  return date() + "/" + region + "/" + service + "/aws4_request";
}

std::string canonical_uri(std::string_view path, const SigningRules& rules) {
  std::string p = rules.normalize_path ? normalize_path(path) : std::string(path.empty() ? "/" : path);
  return rules.encode_path ? uri_encode(p, true) : p;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(encoded.begin(), encoded.end());  // by name, then value
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    out.append(k).append(1, '=').append(v);
  }
  return out;
}

std::string canonical_headers(const std::vector<Header>& headers) {
  std::string out;
  for (const auto& [name, value] : grouped(headers)) out.append(name).append(1, ':').append(value).append(1, '\n');
  return out;
}

std::string signed_header_names(const std::vector<Header>& headers) {
  std::string out;
  for (const auto& entry : grouped(headers)) {
    if (!out.empty()) out.push_back(';');
    out += entry.first;
  }
  return out;
}

std::string canonical_request(const SigningRequest& r, const SigningRules& rules) {
  return r.method + "\n" + canonical_uri(r.path, rules) + "\n" + canonical_query(r.query) + "\n" +
         canonical_headers(r.headers) + "\n" + signed_header_names(r.headers) + "\n" + r.payload_sha256;
}

std::string string_to_sign(const SigningScope& scope, std::string_view canonical_request) {
  return "AWS4-HMAC-SHA256\n" + scope.amz_date + "\n" + scope.credential_scope() + "\n" + sha256_hex(canonical_request);
}

std::string signing_key(std::string_view secret, const SigningScope& scope) {
  std::string k = hmac_sha256("AWS4" + std::string(secret), scope.date());
  k = hmac_sha256(k, scope.region);
  k = hmac_sha256(k, scope.service);
  return hmac_sha256(k, "aws4_request");
}

namespace {

// The signing key depends only on the secret, the day, the region and the
// service, and costs four HMACs: each thread keeps the few it has used
// (typically one per service it talks to) instead of deriving it for
// every request.
const std::string& cached_signing_key(std::string_view secret, const SigningScope& scope) {
  struct Entry {
    std::string secret, date, region, service, key;
  };
  thread_local std::array<Entry, 4> cache;
  thread_local std::size_t next = 0;
  const std::string date = scope.date();
  for (const Entry& e : cache) {
    if (!e.key.empty() && e.secret == secret && e.date == date && e.region == scope.region &&
        e.service == scope.service)
      return e.key;
  }
  Entry& e = cache[next++ % cache.size()];
  e = Entry{std::string(secret), date, scope.region, scope.service, signing_key(secret, scope)};
  return e.key;
}

}  // namespace

std::string authorization_header(std::string_view access_key_id, const SigningScope& scope,
                                 std::string_view signed_headers, std::string_view signature_hex) {
  return "AWS4-HMAC-SHA256 Credential=" + std::string(access_key_id) + "/" + scope.credential_scope() +
         ", SignedHeaders=" + std::string(signed_headers) + ", Signature=" + std::string(signature_hex);
}

SignatureParts sign_request(SigningRequest& request, const Credentials& credentials, const SigningScope& scope,
                            const SigningRules& rules) {
  std::erase_if(request.headers, [](const Header& h) { return iequals(h.name, "Authorization"); });
  set_header(request.headers, "X-Amz-Date", scope.amz_date);
  if (!credentials.session_token.empty()) {
    set_header(request.headers, "X-Amz-Security-Token", credentials.session_token);
  }
  if (rules.content_sha256_header) set_header(request.headers, "X-Amz-Content-SHA256", request.payload_sha256);

  SignatureParts parts;
  parts.canonical_request = canonical_request(request, rules);
  parts.string_to_sign = string_to_sign(scope, parts.canonical_request);
  parts.signature =
      hex_encode(hmac_sha256(cached_signing_key(credentials.secret_access_key, scope), parts.string_to_sign));
  parts.authorization =
      authorization_header(credentials.access_key_id, scope, signed_header_names(request.headers), parts.signature);
  request.headers.push_back(Header{"Authorization", parts.authorization});
  return parts;
}

std::string amz_date(Clock::time_point when) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace cloud
