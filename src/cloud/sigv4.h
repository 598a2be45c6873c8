#pragma once
// AWS Signature Version 4 as pure functions: canonical request, string to
// sign, signing key, Authorization header. No I/O, no clock; safe from any
// thread.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/credentials.h"
#include "cloud/header.h"

namespace unicorn::cloud {

// The two ways services treat the request path and payload hash.
struct SigningRules {
  bool normalize_path;         // drop "." / ".." / empty segments before signing
  bool encode_path;            // percent-encode the path (as sent) once more
  bool content_sha256_header;  // send and sign x-amz-content-sha256
};
// S3 signs the path exactly as sent and wants the payload hash as a header.
inline constexpr SigningRules S3_SIGNING{false, false, true};
// Every other service: normalised, double-encoded path.
inline constexpr SigningRules STANDARD_SIGNING{true, true, false};

struct SigningRequest {
  std::string method;
  std::string path;                                        // as it goes on the wire (already percent-encoded)
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  std::vector<Header> headers;                             // all signed headers, Host included
  std::string payload_sha256;                              // hex SHA-256 of the body
};

struct SigningScope {
  std::string amz_date;  // YYYYMMDDTHHMMSSZ
  std::string region;
  std::string service;
  std::string date() const { return amz_date.substr(0, 8); }
  std::string credential_scope() const;  // DATE/REGION/SERVICE/aws4_request
};

std::string canonical_uri(std::string_view path, const SigningRules& rules);
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
// "name:value\n" per header, names lower-cased and sorted, values trimmed
// with inner runs of white space folded, repeated names joined by ','.
std::string canonical_headers(const std::vector<Header>& headers);
std::string signed_header_names(const std::vector<Header>& headers);
std::string canonical_request(const SigningRequest& request, const SigningRules& rules);
std::string string_to_sign(const SigningScope& scope, std::string_view canonical_request);
std::string signing_key(std::string_view secret_access_key, const SigningScope& scope);  // raw bytes
std::string authorization_header(std::string_view access_key_id, const SigningScope& scope,
                                 std::string_view signed_headers, std::string_view signature_hex);

struct SignatureParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
  std::string signature;  // hex, as in the Authorization header
};

// Sets X-Amz-Date, X-Amz-Security-Token (with a session token) and, under
// S3 rules, X-Amz-Content-SHA256 on `request` (replacing any of the same
// name), signs, and appends the Authorization header. The result holds the
// intermediate texts for tests; it carries a signature, so never log it.
SignatureParts sign_request(SigningRequest& request, const Credentials& credentials, const SigningScope& scope,
                            const SigningRules& rules);

// YYYYMMDDTHHMMSSZ in UTC.
std::string amz_date(Clock::time_point when);

}  // namespace unicorn::cloud
