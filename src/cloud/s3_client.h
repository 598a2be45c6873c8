#pragma once
// S3 PutObject. Built once at start-up from the resolved configuration
// (contacts no endpoint then; a region from instance metadata is looked up
// by the first request); put_object may be called from many threads
// at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/config.h"
#include "cloud/outcome.h"
#include "cloud/transport.h"

namespace unicorn::cloud {

class S3Client {
 public:
  S3Client(const StandardConfig& config, const TransportConfig& transport);

  // Uploads `body` as object `key` of `bucket`, in one attempt, with its
  // SHA-256 and Content-MD5 so that a body damaged in transit is refused.
  // Requests for `bucket` go virtual-hosted or path-style (s3_bucket_url).
  // Done, or the error text (the service's, a transport fault, missing
  // credentials or region).
  [[nodiscard]] Outcome<void> put_object(std::string_view bucket, std::string_view key, std::string_view body) const;

 private:
  const ServiceEndpointResolver endpoint_;
  const bool force_path_style_;
  const std::shared_ptr<CredentialsProvider> credentials_;
  const HttpTransport transport_;
};

}  // namespace unicorn::cloud
