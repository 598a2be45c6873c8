#include "cloud/s3_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "cloud/crypto.h"
#include "cloud/errors.h"
#include "cloud/sigv4.h"
#include "cloud/file_io.h"
#include "cloud/url.h"

namespace cloud {
namespace {

Outcome<std::string> read_whole_file(const std::string& path) {
  std::string data;
  if (int err = read_file(path, data)) return error_text("Unable to read " + path + ": " + errno_text(err));
  return data;
}

}  // namespace

S3Client::S3Client(const StandardConfig& config, const TransportConfig& transport)
    : endpoint_(config, "s3"),
      force_path_style_(config.s3_force_path_style()),
      credentials_(config.credentials),
      transport_(transport, config.ca_bundle) {}

Outcome<Url> S3Client::bucket_url(std::string_view bucket) const {
  const auto ep = endpoint_.get();
  if (!ep) return error_text(ep.error());
  return s3_bucket_url(ep.value()->url, bucket, force_path_style_);
}

Outcome<std::string> S3Client::signing_region() const {
  const auto ep = endpoint_.get();
  if (!ep) return error_text(ep.error());
  return ep.value()->signing_region;
}

std::optional<std::string> S3Client::put_object_from_file(std::string_view bucket, std::string_view key,
                                                          const std::string& path) const {
  Outcome<std::string> body = read_whole_file(path);
  if (!body) return body.error();
  return put_object(bucket, key, body.value());
}

std::optional<std::string> S3Client::put_object(std::string_view bucket, std::string_view key,
                                                std::string_view body) const {
  const auto endpoint = endpoint_.get();
  if (!endpoint) return endpoint.error();
  const Url url = s3_bucket_url(endpoint.value()->url, bucket, force_path_style_);
  Outcome<Credentials> credentials = credentials_->get();
  if (!credentials) return credentials.error();

  SigningRequest req;
  req.method = "PUT";
  req.path = url.path + "/" + encode_s3_key(key);
  req.payload_sha256 = sha256_hex(body);
  req.headers = {Header{"Host", url.authority()}, Header{"Content-MD5", md5_base64(body)}};
  const SigningScope scope{amz_date(Clock::now()), endpoint.value()->signing_region, "s3"};
  const SignatureParts signed_parts = sign_request(req, credentials.value(), scope, S3_SIGNING);
  Secrets secrets;  // masked in whatever comes back
  secrets.add(credentials.value()).add_case_insensitive(signed_parts.signature);

  HttpRequest http{"PUT", url.scheme + "://" + url.authority() + req.path, std::move(req.headers), body};
  Outcome<HttpResponse> response = transport_.send(http);
  if (!response) return secrets.redact(response.error());
  if (response->status == 200) return std::nullopt;
  return secrets.redact(xml_error_text("PutObject", response->status, response->reason, response->body));
}

}  // namespace cloud
