#pragma once
// Endpoint URLs and the percent-encoding SigV4 and S3 keys use. Pure
// functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace unicorn::cloud {

// An endpoint: scheme "http" or "https", a host (a name, an IPv4 address or
// a bracketed IPv6 literal), an optional port and a base path without a
// trailing '/' ("" for the root). Never carries user info, query or fragment.
struct Url {
  std::string scheme;
  std::string host;
  std::string port;  // digits, or empty for the scheme's default
  std::string path;

  // "host" or "host:port", the value of the Host header.
  std::string authority() const;
  // scheme://authority + path
  std::string str() const;
  bool host_is_ip() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an endpoint URL as configured by a user (AWS_ENDPOINT_URL and the
// like). Returns nullopt when it isn't an absolute http(s) URL of the form
// above; `why` then says what is wrong, without echoing user info.
std::optional<Url> parse_endpoint_url(std::string_view text, std::string* why = nullptr);

// Percent-encodes every byte outside A-Za-z0-9-_.~ (and '/' when
// keep_slash) as %XX with upper-case hex.
std::string uri_encode(std::string_view text, bool keep_slash);

// An S3 object key as it goes into the request path and the canonical URI:
// encoded once, '/' kept.
inline std::string encode_s3_key(std::string_view key) { return uri_encode(key, true); }

}  // namespace unicorn::cloud
