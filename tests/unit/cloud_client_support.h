#pragma once
// Clients pointed at a loopback server, and a check of the signature a
// request arrived with, recomputed from what the server received.

#include <memory>
#include <sstream>
#include <string>

#include "cloud/config.h"
#include "cloud/crypto.h"
#include "cloud/sigv4.h"
#include "loopback_server.h"

namespace cloud_test {

inline constexpr const char* TEST_SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

inline unicorn::cloud::StandardConfig loopback_config(const std::string& url, const std::string& session_token = "") {
  unicorn::cloud::StandardConfig cfg;
  cfg.region = "us-east-1";
  cfg.credentials = std::make_shared<unicorn::cloud::StaticCredentialsProvider>(
      unicorn::cloud::Credentials{"AKIDTEST", TEST_SECRET, session_token, std::nullopt});
  cfg.s3_endpoint_url = unicorn::cloud::parse_endpoint_url(url);
  cfg.dynamodb_endpoint_url = cfg.s3_endpoint_url;
  return cfg;
}

// The Authorization header a correct signer would have sent for `req` as
// received, signing the headers its own Authorization names.
inline std::string expected_authorization(const ReceivedRequest& req, const std::string& service,
                                          const unicorn::cloud::SigningRules& rules) {
  const std::string auth = req.header("Authorization").value_or("");
  const auto sh = auth.find("SignedHeaders=");
  if (sh == std::string::npos) return "<no SignedHeaders>";
  const std::string names = auth.substr(sh + 14, auth.find(',', sh) - sh - 14);
  unicorn::cloud::SigningRequest s;
  s.method = req.method;
  s.path = req.target;
  std::stringstream list(names);
  for (std::string name; std::getline(list, name, ';');) {
    s.headers.push_back(unicorn::cloud::Header{name, req.header(name).value_or("<missing>")});
  }
  s.payload_sha256 = rules.content_sha256_header ? req.header("x-amz-content-sha256").value_or("")
                                                 : unicorn::cloud::sha256_hex(req.body);
  const unicorn::cloud::SigningScope scope{req.header("x-amz-date").value_or(""), "us-east-1", service};
  const std::string sts = unicorn::cloud::string_to_sign(scope, unicorn::cloud::canonical_request(s, rules));
  const std::string sig =
      unicorn::cloud::hex_encode(unicorn::cloud::hmac_sha256(unicorn::cloud::signing_key(TEST_SECRET, scope), sts));
  return unicorn::cloud::authorization_header("AKIDTEST", scope, names, sig);
}

}  // namespace cloud_test
