#pragma once
// Where a service lives: the AWS endpoint of a region (from the partition
// table), and where an S3 bucket lives under an endpoint. Pure functions,
// safe from any thread.

#include <string>
#include <string_view>

#include "cloud/outcome.h"
#include "cloud/url.h"

namespace unicorn::cloud {

struct ServiceEndpoint {
  Url url;
  std::string signing_region;
};

// The partition's DNS suffix for a region: "amazonaws.com",
// "amazonaws.com.cn", ...; unknown regions fall back to the aws partition.
std::string_view dns_suffix_for_region(std::string_view region);

// True when `region` can stand in a host name (one or more DNS labels).
bool is_valid_region(std::string_view region);

// The region a request is signed for: the region itself, except the
// pseudo-regions "aws-global" (S3, STS) and "local" (DynamoDB), which sign
// as us-east-1.
std::string signing_region_for(std::string_view service, std::string_view region);

// https://SERVICE.REGION.SUFFIX, with the few special regions ("aws-global"
// for S3 and STS, "local" for DynamoDB). Fails on an invalid region.
[[nodiscard]] Outcome<ServiceEndpoint> aws_endpoint(std::string_view service, std::string_view region);

// True when the bucket can be the first label(s) of a host name: 3-63
// lower-case letters, digits and hyphens per label, not an IPv4 address;
// dots only when `allow_dots`.
bool is_virtual_hostable_bucket(std::string_view bucket, bool allow_dots);

// The URL of a bucket (no key, no trailing '/') under `endpoint`:
// virtual-hosted (BUCKET.host) when not `force_path_style` and the bucket
// and endpoint allow it, otherwise path-style (endpoint/BUCKET, encoded).
// Dotted bucket names go virtual only over plain http; IP hosts are always
// path-style.
Url s3_bucket_url(const Url& endpoint, std::string_view bucket, bool force_path_style);

}  // namespace unicorn::cloud
