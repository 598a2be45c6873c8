#include "cloud/s3_client.h"

#include <utility>

#include "cloud/call_secrets.h"
#include "cloud/crypto.h"
#include "cloud/errors.h"
#include "cloud/sigv4.h"
#include "cloud/url.h"
#include "util/redaction.h"

namespace unicorn::cloud {
S3Client::S3Client(const StandardConfig& config, const TransportConfig& transport)
    : endpoint_(config, "s3"),
      force_path_style_(config.s3_force_path_style()),
      credentials_(config.credentials),
      transport_(transport, config.ca_bundle) {}

Outcome<void> S3Client::put_object(std::string_view bucket, std::string_view key, std::string_view body) const {
  const auto endpoint = endpoint_.get();
  if (!endpoint) return error_text(endpoint.error());
  const Url url = s3_bucket_url(endpoint.value()->url, bucket, force_path_style_);
  Outcome<Credentials> credentials = credentials_->get();
  if (!credentials) return error_text(credentials.error());

  SigningRequest req;
  req.method = "PUT";
  req.path = url.path + "/" + encode_s3_key(key);
  req.payload_sha256 = sha256_hex(body);
  req.headers = {Header{"Host", url.authority()}, Header{"Content-MD5", md5_base64(body)}};
  const SigningScope scope{amz_date(Clock::now()), endpoint.value()->signing_region, "s3"};
  const SignatureParts signed_parts = sign_request(req, credentials.value(), scope, S3_SIGNING);
  // Masked in whatever comes back; made only when something does.
  const auto redact = [&](std::string_view text) {
    return Secrets()
        .add(credential_secrets(credentials.value()))
        .add_case_insensitive(signed_parts.signature)
        .add(environment_proxy_secrets())
        .redact(text);
  };

  HttpRequest http{"PUT", url.scheme + "://" + url.authority() + req.path, std::move(req.headers), body};
  Outcome<HttpResponse> response = transport_.send(http);
  if (!response) return error_text(redact(response.error()));
  if (response->status == 200) return Outcome<void>::done();
  return error_text(redact(xml_error_text("PutObject", response->status, response->reason, response->body)));
}

}  // namespace unicorn::cloud
