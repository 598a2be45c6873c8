#include "cloud/endpoints.h"

#include <cctype>
#include <regex>

namespace cloud {
namespace {

// From the AWS partitions data: explicit regions are matched first, then
// each partition's region pattern; anything else is treated as "aws".
struct Partition {
  std::string_view id;
  std::string_view dns_suffix;
  const char* region_regex;
  std::initializer_list<std::string_view> regions;
};

const Partition PARTITIONS[] = {
    {"aws", "amazonaws.com", R"(^(us|eu|ap|sa|ca|me|af|il|mx)\-\w+\-\d+$)",
     {"af-south-1",     "ap-east-1",      "ap-east-2",      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
      "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4",
      "ap-southeast-5", "ap-southeast-6", "ap-southeast-7", "aws-global",     "ca-central-1",   "ca-west-1",
      "eu-central-1",   "eu-central-2",   "eu-north-1",     "eu-south-1",     "eu-south-2",     "eu-west-1",
      "eu-west-2",      "eu-west-3",      "il-central-1",   "me-central-1",   "me-south-1",     "mx-central-1",
      "sa-east-1",      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2"}},
    {"aws-cn", "amazonaws.com.cn", R"(^cn\-\w+\-\d+$)", {"aws-cn-global", "cn-north-1", "cn-northwest-1"}},
    {"aws-eusc", "amazonaws.eu", R"(^eusc\-(de)\-\w+\-\d+$)", {"eusc-de-east-1"}},
    {"aws-iso", "c2s.ic.gov", R"(^us\-iso\-\w+\-\d+$)", {"aws-iso-global", "us-iso-east-1", "us-iso-west-1"}},
    {"aws-iso-b", "sc2s.sgov.gov", R"(^us\-isob\-\w+\-\d+$)", {"aws-iso-b-global", "us-isob-east-1", "us-isob-west-1"}},
    {"aws-iso-e", "cloud.adc-e.uk", R"(^eu\-isoe\-\w+\-\d+$)", {"aws-iso-e-global", "eu-isoe-west-1"}},
    {"aws-iso-f", "csp.hci.ic.gov", R"(^us\-isof\-\w+\-\d+$)", {"aws-iso-f-global", "us-isof-east-1", "us-isof-south-1"}},
    {"aws-us-gov", "amazonaws.com", R"(^us\-gov\-\w+\-\d+$)", {"aws-us-gov-global", "us-gov-east-1", "us-gov-west-1"}},
};

// One DNS label: 1-63 letters, digits, hyphens, not starting or ending with
// a hyphen.
bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (unsigned char c : label) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

bool is_ipv4_like(std::string_view s) {
  static const std::regex IPV4(R"(^(\d+\.){3}\d+$)");
  return std::regex_match(s.begin(), s.end(), IPV4);
}

template <class F>
bool all_labels(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (true) {
    const std::size_t j = s.find('.', i);
    if (!f(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

std::string_view dns_suffix_for_region(std::string_view region) {
  for (const Partition& p : PARTITIONS) {
    for (std::string_view r : p.regions) {
      if (r == region) return p.dns_suffix;
    }
  }
  for (const Partition& p : PARTITIONS) {
    const std::regex re(p.region_regex);
    if (std::regex_match(region.begin(), region.end(), re)) return p.dns_suffix;
  }
  return PARTITIONS[0].dns_suffix;
}

bool is_valid_region(std::string_view region) { return !region.empty() && all_labels(region, is_host_label); }

std::string signing_region_for(std::string_view service, std::string_view region) {
  if (region == "aws-global" && (service == "s3" || service == "sts")) return "us-east-1";
  if (region == "local" && service == "dynamodb") return "us-east-1";
  return std::string(region);
}

Outcome<ServiceEndpoint> aws_endpoint(std::string_view service, std::string_view region) {
  if (!is_valid_region(region)) return error_text("Invalid region: region was not a valid DNS name.");
  // The few names that are not regions of their own: S3's and STS's global
  // endpoint, signed for us-east-1, and DynamoDB Local's conventional port.
  if (region == "aws-global" && (service == "s3" || service == "sts")) {
    return ServiceEndpoint{Url{"https", std::string(service) + ".amazonaws.com", "", ""},
                           signing_region_for(service, region)};
  }
  if (region == "local" && service == "dynamodb") {
    return ServiceEndpoint{Url{"http", "localhost", "8000", ""}, signing_region_for(service, region)};
  }
  return ServiceEndpoint{
      Url{"https", std::string(service) + "." + std::string(region) + "." + std::string(dns_suffix_for_region(region)),
          "", ""},
      std::string(region)};
}

bool is_virtual_hostable_bucket(std::string_view bucket, bool allow_dots) {
  if (bucket.size() < 3 || bucket.size() > 63 || is_ipv4_like(bucket)) return false;
  for (unsigned char c : bucket) {
    if (std::isupper(c)) return false;
  }
  if (!allow_dots) return is_host_label(bucket);
  return all_labels(bucket, is_host_label);
}

Url s3_bucket_url(const Url& endpoint, std::string_view bucket, bool force_path_style) {
  // A TLS certificate for *.host covers one label only, so dotted buckets
  // stay path-style over https.
  const bool virtual_host = !force_path_style && !endpoint.host_is_ip() &&
                            is_virtual_hostable_bucket(bucket, endpoint.scheme == "http");
  Url url = endpoint;
  if (virtual_host) {
    url.host = std::string(bucket) + "." + endpoint.host;
  } else {
    url.path = endpoint.path + "/" + uri_encode(bucket, false);
  }
  return url;
}

}  // namespace cloud
