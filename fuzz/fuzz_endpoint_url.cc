// Endpoint URLs as a user configures them (AWS_ENDPOINT_URL and the like):
// what parses is an absolute http(s) URL of the documented shape and prints
// back to itself; what does not gets a reason that does not repeat the text.
// The S3 bucket URL and the AWS endpoint built from a parsed URL, a bucket
// and a region parse back the same way.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "cloud/endpoints.h"
#include "cloud/url.h"
#include "fuzz_check.h"

namespace {

const std::string REASONS[] = {
    "it contains a space, a control or a non-ASCII character",
    "it has no scheme (expected http:// or https://)",
    "its scheme is not http or https",
    "it has a query or a fragment",
    "it carries user information",
    "its IPv6 address has no closing ']'",
    "its IPv6 address is malformed",
    "its host is malformed",
    "its port is empty",
    "it has no host",
    "its host is not a valid host name",
    "its port is not a number from 1 to 65535",
};

void check_shape(const unicorn::cloud::Url& url) {
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https");
  FUZZ_CHECK(!url.host.empty());
  FUZZ_CHECK(url.host.find_first_of("/?#@ ") == std::string::npos);
  if (!url.port.empty()) {
    FUZZ_CHECK(url.port.size() <= 5);
    FUZZ_CHECK(std::all_of(url.port.begin(), url.port.end(), [](unsigned char c) { return std::isdigit(c); }));
    const long port = std::stol(url.port);
    FUZZ_CHECK(port >= 1 && port <= 65535);
  }
  FUZZ_CHECK(url.path.empty() || (url.path.front() == '/' && url.path.back() != '/'));
  FUZZ_CHECK(url.path.find_first_of("?#") == std::string::npos);
}

// The URL printed and parsed again is the same URL.
void check_round_trip(const unicorn::cloud::Url& url) {
  const auto again = unicorn::cloud::parse_endpoint_url(url.str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string bucket = in.ConsumeRandomLengthString(70);
  const std::string region = in.ConsumeRandomLengthString(30);
  const bool path_style = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();

  std::string why;
  const auto url = unicorn::cloud::parse_endpoint_url(text, &why);
  if (!url) {
    // The text may hold user info: the reason is one of the fixed texts,
    // never a quote of it.
    FUZZ_CHECK(std::find(std::begin(REASONS), std::end(REASONS), why) != std::end(REASONS));
  } else {
    check_shape(*url);
    check_round_trip(*url);
    for (unsigned char c : text) FUZZ_CHECK(c > 0x20 && c < 0x7f);
    // No user info: no '@' before the path ('@' is allowed in a path).
    const std::string_view after_scheme = std::string_view(text).substr(text.find("://") + 3);
    FUZZ_CHECK(after_scheme.substr(0, after_scheme.find('/')).find('@') == std::string_view::npos);
    if (!bucket.empty()) {
      const unicorn::cloud::Url b = unicorn::cloud::s3_bucket_url(*url, bucket, path_style);
      check_shape(b);
      check_round_trip(b);
    }
  }
  if (const auto ep = unicorn::cloud::aws_endpoint("s3", region); ep) {
    FUZZ_CHECK(unicorn::cloud::is_valid_region(region));
    check_shape(ep.value().url);
    check_round_trip(ep.value().url);
  }
  return 0;
}
