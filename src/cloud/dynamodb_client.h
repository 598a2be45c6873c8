#pragma once
// DynamoDB's JSON protocol. Built once at start-up from the resolved
// configuration (contacts no endpoint then; a region from instance metadata
// is looked up by the first request); call() may be used from many
// threads at once.

#include <memory>
#include <string>
#include <string_view>

#include "cloud/config.h"
#include "cloud/transport.h"

namespace unicorn::cloud {

class DynamoDbClient {
 public:
  DynamoDbClient(const StandardConfig& config, const TransportConfig& transport);

  // POSTs `json_body` as operation `operation` ("PutItem", ...) in one
  // attempt. The response body on HTTP 200, otherwise the error text
  // (service error, transport fault, missing credentials or region, a
  // response whose x-amz-crc32 does not match).
  [[nodiscard]] Outcome<std::string> call(std::string_view operation, std::string_view json_body) const;

 private:
  const ServiceEndpointResolver endpoint_;
  const std::shared_ptr<CredentialsProvider> credentials_;
  const HttpTransport transport_;
};

}  // namespace unicorn::cloud
