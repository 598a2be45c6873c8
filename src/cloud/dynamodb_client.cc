#include "cloud/dynamodb_client.h"

#include <utility>
#include <vector>

#include "cloud/call_secrets.h"
#include "cloud/crypto.h"
#include "cloud/errors.h"
#include "cloud/sigv4.h"
#include "util/redaction.h"

namespace unicorn::cloud {

DynamoDbClient::DynamoDbClient(const StandardConfig& config, const TransportConfig& transport)
    : endpoint_(config, "dynamodb"), credentials_(config.credentials), transport_(transport, config.ca_bundle) {}

Outcome<std::string> DynamoDbClient::call(std::string_view operation, std::string_view json_body) const {
  const auto endpoint = endpoint_.get();
  if (!endpoint) return error_text(endpoint.error());
  Outcome<Credentials> credentials = credentials_->get();
  if (!credentials) return error_text(credentials.error());

  const Url& url = endpoint.value()->url;
  SigningRequest req;
  req.method = "POST";
  req.path = url.path + "/";
  req.payload_sha256 = sha256_hex(json_body);
  req.headers = {
      Header{"Host", url.authority()},
      Header{"Content-Type", "application/x-amz-json-1.0"},
      Header{"X-Amz-Target", "DynamoDB_20120810." + std::string(operation)},
  };
  const SigningScope scope{amz_date(Clock::now()), endpoint.value()->signing_region, "dynamodb"};
  const SignatureParts signed_parts = sign_request(req, credentials.value(), scope, STANDARD_SIGNING);
  // Whatever comes back may quote what was sent (a signature error quotes
  // the canonical request, session token included; a refusal may quote the
  // Authorization header): mask the call's secrets and its signature (the
  // masks made only when there is a text to mask).
  const auto redact = [&](std::string_view text) {
    return Secrets()
        .add(credential_secrets(credentials.value()))
        .add_case_insensitive(signed_parts.signature)
        .add(environment_proxy_secrets())
        .redact(text);
  };

  HttpRequest http{"POST", url.scheme + "://" + url.authority() + req.path, std::move(req.headers), json_body};
  Outcome<HttpResponse> response = transport_.send(http);
  if (!response) return error_text(redact(response.error()));
  HttpResponse& r = response.value();
  // DynamoDB stamps every answer with the CRC32 of its raw body; a mismatch
  // means the body was damaged on the way, so it must not be trusted.
  if (const std::string crc = r.header("x-amz-crc32"); !crc.empty() && crc != std::to_string(crc32(r.body))) {
    return error_text("Integrity check failed for the " + std::string(operation) +
                      " response: its CRC32 does not match the x-amz-crc32 header");
  }
  if (r.status == 200) return std::move(r.body);
  return error_text(redact(json_error_text(operation, r.status, r.reason, r.body)));
}

}  // namespace unicorn::cloud
