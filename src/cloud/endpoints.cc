#include "cloud/endpoints.h"

#include <cctype>
#include <cstddef>
#include <initializer_list>

namespace unicorn::cloud {
namespace {

// From the AWS partitions data: explicit regions are matched first, then
// each partition's region pattern; anything else is treated as "aws".
// Every pattern there has the shape ^(P1|P2|...)\-\w+\-\d+$, kept here
// as its prefixes ("P1-", "P2-", ...): see matches_region_pattern.
struct Partition {
  std::string_view id;
  std::string_view dns_suffix;
  std::initializer_list<std::string_view> region_prefixes;
  std::initializer_list<std::string_view> regions;
};

const Partition PARTITIONS[] = {
    {"aws",
     "amazonaws.com",
     {"us-", "eu-", "ap-", "sa-", "ca-", "me-", "af-", "il-", "mx-"},
     {"af-south-1",     "ap-east-1",      "ap-east-2",      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
      "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4",
      "ap-southeast-5", "ap-southeast-6", "ap-southeast-7", "aws-global",     "ca-central-1",   "ca-west-1",
      "eu-central-1",   "eu-central-2",   "eu-north-1",     "eu-south-1",     "eu-south-2",     "eu-west-1",
      "eu-west-2",      "eu-west-3",      "il-central-1",   "me-central-1",   "me-south-1",     "mx-central-1",
      "sa-east-1",      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2"}},
    {"aws-cn", "amazonaws.com.cn", {"cn-"}, {"aws-cn-global", "cn-north-1", "cn-northwest-1"}},
    {"aws-eusc", "amazonaws.eu", {"eusc-de-"}, {"eusc-de-east-1"}},
    {"aws-iso", "c2s.ic.gov", {"us-iso-"}, {"aws-iso-global", "us-iso-east-1", "us-iso-west-1"}},
    {"aws-iso-b", "sc2s.sgov.gov", {"us-isob-"}, {"aws-iso-b-global", "us-isob-east-1", "us-isob-west-1"}},
    {"aws-iso-e", "cloud.adc-e.uk", {"eu-isoe-"}, {"aws-iso-e-global", "eu-isoe-west-1"}},
    {"aws-iso-f", "csp.hci.ic.gov", {"us-isof-"}, {"aws-iso-f-global", "us-isof-east-1", "us-isof-south-1"}},
    {"aws-us-gov", "amazonaws.com", {"us-gov-"}, {"aws-us-gov-global", "us-gov-east-1", "us-gov-west-1"}},
};

// What \d and \w match in the patterns (std::regex in the "C" locale):
// ASCII only.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

template <class F>
bool all_of(std::string_view s, F&& f) {
  for (char c : s) {
    if (!f(c)) return false;
  }
  return true;
}

// \w+\-\d+ as a whole: \w holds no '-', so the one '-' splits it.
bool is_word_dash_digits(std::string_view s) {
  const std::size_t dash = s.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == s.size()) return false;
  return all_of(s.substr(0, dash), is_word_char) && all_of(s.substr(dash + 1), is_digit);
}

// The same decision as the partition's ^(P1|P2|...)\-\w+\-\d+$, without
// building a regex on every call.
bool matches_region_pattern(const Partition& p, std::string_view region) {
  for (std::string_view prefix : p.region_prefixes) {
    if (region.starts_with(prefix) && is_word_dash_digits(region.substr(prefix.size()))) return true;
  }
  return false;
}

// One DNS label: 1-63 letters, digits, hyphens, not starting or ending with
// a hyphen.
bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (unsigned char c : label) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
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

// Four dot-separated runs of digits, any length (what ^(\d+\.){3}\d+$
// matches).
bool is_ipv4_like(std::string_view s) {
  int labels = 0;
  const bool digits_only = all_labels(s, [&labels](std::string_view label) {
    ++labels;
    return !label.empty() && all_of(label, is_digit);
  });
  return digits_only && labels == 4;
}

}  // namespace

std::string_view dns_suffix_for_region(std::string_view region) {
  for (const Partition& p : PARTITIONS) {
    for (std::string_view r : p.regions) {
      if (r == region) return p.dns_suffix;
    }
  }
  for (const Partition& p : PARTITIONS) {
    if (matches_region_pattern(p, region)) return p.dns_suffix;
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

}  // namespace unicorn::cloud
