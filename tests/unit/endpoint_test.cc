// Endpoint resolution against AWS's endpoint-rules vectors (the cases for
// plain regional endpoints and configured endpoint URLs), the partition
// table against partitions.json, and bucket addressing.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>

#include "cloud/config.h"
#include "cloud/endpoints.h"
#include "cloud/s3_client.h"
#include "cloud_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using cloud_test::TempHome;

// Feeds JSON test vectors and hand-written tables to endpoint resolution and compares the
// resulting URLs, signing regions and DNS suffixes. For S3 and DynamoDB, run_rules_vectors drops
// the cases that do not apply, lets expectation read the wanted result and resolve_through_config
// produce the actual one from environment variables and a config file. The STS vectors go straight
// to aws_endpoint, and the configured-endpoint suite writes its own profiles. In the rules vectors
// an empty url means that resolution must fail, both in the wanted and in the actual result.
const fs::path VECTORS = fs::path(UNICORN_TEST_DATA_DIR) / "aws" / "endpoint-tests";

// Malformed JSON makes json::parse throw, which gtest reports as a failure of the calling test.
json::value load(const std::string& file) { return json::parse(cloud_test::read_text(VECTORS / file)); }

// A missing key and a value of another type both give nullopt, so callers need no type check of
// their own.
std::optional<std::string> str_param(const json::object& params, const char* key) {
  const auto* v = params.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Missing, non-boolean and false all read as false.
bool bool_param(const json::object& params, const char* key) {
  const auto* v = params.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// The endpoint-rules features this client has no use for: FIPS,
// dual-stack, accelerate and the legacy global endpoint (allowed when
// false), and ARNs, S3 Express, access points, object lambda and
// account-id routing (not allowed at all).
bool uses_unsupported_feature(const json::object& params) {
  // A true value excludes the case here; "UseFIPS": false lets it through.
  for (const char* flag : {"UseFIPS", "UseDualStack", "Accelerate", "UseGlobalEndpoint"}) {
    if (bool_param(params, flag)) return true;
  }
  // For these keys presence alone excludes the case, whatever the value: "UseArnRegion": false is
  // skipped too.
  for (const char* key :
       {"UseObjectLambdaEndpoint", "UseS3ExpressControlEndpoint", "DisableS3ExpressSessionAuth", "DisableAccessPoints",
        "DisableMultiRegionAccessPoints", "UseArnRegion", "AccountId", "AccountIdEndpointMode", "ResourceArn",
        "ResourceArnList", "IsSearchOperation", "Key", "Prefix", "CopySource"}) {
    if (params.contains(key)) return true;
  }
  // These bucket names select special routing by their form alone, without a flag among the
  // parameters, so the name has to be looked at as well.
  if (auto bucket = str_param(params, "Bucket")) {
    if (bucket->starts_with("arn:") || bucket->ends_with("--x-s3") || bucket->ends_with("--xa-s3") ||
        bucket->ends_with("--op-s3")) {
      return true;
    }
  }
  return false;
}

struct Expectation {
  std::optional<std::string> url;  // nullopt: resolution must fail
  // Empty when the vector names no signing region; the callers then leave out that comparison.
  std::optional<std::string> signing_region;
  std::string documentation;
};

Expectation expectation(const json::object& test) {
  Expectation e;
  e.documentation = test.contains("documentation") ? std::string(test.at("documentation").as_string()) : "";
  const auto& expect = test.at("expect").as_object();
  // An expect object without an endpoint leaves url empty, which is how a wanted failure is told
  // apart from a wanted URL.
  if (const auto* ep = expect.if_contains("endpoint")) {
    e.url = std::string(ep->at("url").as_string());
    if (const auto* props = ep->as_object().if_contains("properties")) {
      if (const auto* schemes = props->as_object().if_contains("authSchemes")) {
        // The first scheme in the list decides and later ones are ignored. An empty list makes
        // at(0) throw instead of passing unnoticed.
        const auto& first = schemes->as_array().at(0).as_object();
        if (const auto* r = first.if_contains("signingRegion")) e.signing_region = std::string(r->as_string());
      }
    }
  }
  return e;
}

// An empty url means that resolution failed; error then holds the text for the test's failure
// message.
struct Resolved {
  std::optional<std::string> url;
  std::optional<std::string> signing_region;
  std::string error;
};

// The whole start-up path: variables and a config file in a temporary
// HOME, resolve_standard_config, the client built from it. A start-up
// failure (CloudConfigError) and a per-request error both count as "fails".
Resolved resolve_through_config(const std::string& service, const json::object& params) {
  TempHome home;
  unicorn::cloud::Environment env{{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}};
  if (auto region = str_param(params, "Region")) env["AWS_REGION"] = *region;
  if (auto endpoint = str_param(params, "Endpoint")) {
    env[service == "s3" ? "AWS_ENDPOINT_URL_S3" : "AWS_ENDPOINT_URL_DYNAMODB"] = *endpoint;
  }
  // The rules' ForcePathStyle=false means "virtual where possible", which
  // with a configured endpoint is addressing_style = virtual here.
  if (service == "s3") {
    home.write(".aws/config", std::string("[default]\ns3 =\n  addressing_style = ") +
                                  (bool_param(params, "ForcePathStyle") ? "path" : "virtual") + "\n");
  }
  Resolved r;
  try {
    const unicorn::cloud::StandardConfig cfg = cloud_test::resolve_offline(env, home.str());
    if (service == "s3") {
      const unicorn::cloud::ServiceEndpointResolver s3(cfg, "s3");
      if (auto bucket = str_param(params, "Bucket")) {
        auto url = cloud_test::s3_bucket_url(s3, cfg, *bucket);
        if (!url) return Resolved{std::nullopt, std::nullopt, url.error()};
        r.url = url->str();
      } else {
        auto ep = cfg.endpoint("s3");
        if (!ep) return Resolved{std::nullopt, std::nullopt, ep.error()};
        r.url = ep->url.str();
      }
      r.signing_region = s3.get().value()->signing_region;
    } else {
      auto ep = cfg.endpoint(service);
      if (!ep) return Resolved{std::nullopt, std::nullopt, ep.error()};
      r.url = ep->url.str();
      r.signing_region = ep->signing_region;
    }
  } catch (const unicorn::cloud::CloudConfigError& e) {
    r.error = e.what();
  }
  return r;
}

void run_rules_vectors(const std::string& file, const std::string& service) {
  const json::value doc = load(file);
  std::size_t ran = 0;
  for (const json::value& t : doc.at("testCases").as_array()) {
    const json::object& test = t.as_object();
    // params refers either to the vector's own object or to this one, so it has to live as long as
    // params does.
    const json::object empty;
    const json::object& params = test.contains("params") ? test.at("params").as_object() : empty;
    if (uses_unsupported_feature(params)) continue;
    const Expectation want = expectation(test);
    // A wanted error about dual-stack or FIPS is skipped even if the flags did not exclude the
    // case, since this client has no matching failure to show.
    if (!want.url && test.at("expect").as_object().contains("error")) {
      const std::string why(test.at("expect").at("error").as_string());
      if (why.find("dual-stack") != std::string::npos || why.find("FIPS") != std::string::npos) continue;
    }
    // Rules may pick an endpoint without a region; signing still needs one.
    if (want.url && !params.contains("Region")) continue;
    SCOPED_TRACE(want.documentation + " " + json::serialize(params));
    // Counted after all the filters, so the final check fails if they come to exclude every case
    // in the file and the test would otherwise pass without testing anything.
    ++ran;
    const Resolved got = resolve_through_config(service, params);
    if (!want.url) {
      // The dereference is evaluated just when the expectation fails, that is, when url does hold
      // a value.
      EXPECT_FALSE(got.url.has_value()) << *got.url;
      continue;
    }
    // An assertion and not an expectation, because the next line dereferences url. It leaves the
    // function, so the remaining vectors of the file are not run after such a failure.
    ASSERT_TRUE(got.url.has_value()) << got.error;
    EXPECT_EQ(*got.url, *want.url);
    if (want.signing_region) {
      EXPECT_EQ(got.signing_region, *want.signing_region);
    }
  }
  EXPECT_GT(ran, 0u) << "no applicable case in " << file;
}

TEST(Endpoints, S3RulesVectors) { run_rules_vectors("s3-endpoint-tests-1.json", "s3"); }

TEST(Endpoints, DynamoDbRulesVectors) { run_rules_vectors("dynamodb-endpoint-tests-1.json", "dynamodb"); }

// STS has no configured-endpoint plumbing here (its credential sources will
// call aws_endpoint directly), so only the regional cases apply.
TEST(Endpoints, StsRulesVectors) {
  const json::value doc = load("sts-endpoint-tests-1.json");
  for (const json::value& t : doc.at("testCases").as_array()) {
    const json::object& test = t.as_object();
    if (!test.contains("params")) continue;
    const json::object& params = test.at("params").as_object();
    if (uses_unsupported_feature(params) || params.contains("Endpoint") || !params.contains("Region")) continue;
    const Expectation want = expectation(test);
    SCOPED_TRACE(want.documentation);
    const auto got = unicorn::cloud::aws_endpoint("sts", std::string(params.at("Region").as_string()));
    ASSERT_EQ(got.ok(), want.url.has_value());
    if (!got) continue;
    EXPECT_EQ(got->url.str(), *want.url);
    if (want.signing_region) {
      EXPECT_EQ(got->signing_region, *want.signing_region);
    }
  }
}

// aws-cli's configured-endpoint suite: profiles, [services] sections and
// variables. Only its "default" client configuration applies (this client
// takes no endpoint override in code).
TEST(Endpoints, ConfiguredEndpointUrlVectors) {
  const json::value doc = load("configured-endpoint-urls-profile-tests.json");
  for (const json::value& s : doc.at("testSuites").as_array()) {
    const json::object& suite = s.as_object();
    std::string config;
    for (const auto& [name, props] : suite.at("profiles").as_object()) {
      config += name == "default" ? "[default]\n" : "[profile " + std::string(name) + "]\n";
      for (const auto& [k, v] : props.as_object()) config += std::string(k) + " = " + std::string(v.as_string()) + "\n";
    }
    for (const auto& [name, services] : suite.at("services").as_object()) {
      config += "[services " + std::string(name) + "]\n";
      for (const auto& [service, props] : services.as_object()) {
        config += std::string(service) + " =\n";
        for (const auto& [k, v] : props.as_object()) {
          config += "  " + std::string(k) + " = " + std::string(v.as_string()) + "\n";
        }
      }
    }
    for (const json::value& tv : suite.at("endpointUrlTests").as_array()) {
      const json::object& test = tv.as_object();
      if (test.at("client_config").as_string() != "default") continue;
      SCOPED_TRACE(std::string(test.at("name").as_string()));
      TempHome home;
      home.write(".aws/config", config);
      unicorn::cloud::Environment env{{"AWS_PROFILE", std::string(test.at("profile").as_string())}};
      for (const auto& [k, v] : suite.at("environments").at(test.at("environment").as_string()).as_object()) {
        env[std::string(k)] = std::string(v.as_string());
      }
      const unicorn::cloud::StandardConfig cfg = cloud_test::resolve_offline(env, home.str());
      const auto ep = cfg.endpoint(std::string(test.at("service").as_string()));
      ASSERT_TRUE(ep.ok()) << ep.error();
      EXPECT_EQ(ep->url.str(), test.at("output").at("endpointUrl").as_string());
    }
  }
}

TEST(Endpoints, PartitionTableMatchesPartitionsJson) {
  const json::value doc = load("partitions.json");
  for (const json::value& p : doc.at("partitions").as_array()) {
    const std::string suffix(p.at("outputs").at("dnsSuffix").as_string());
    for (const auto& [region, _] : p.at("regions").as_object()) {
      SCOPED_TRACE(std::string(region));
      EXPECT_EQ(unicorn::cloud::dns_suffix_for_region(region), suffix);
    }
  }
}

TEST(Endpoints, RegionsOutsideTheTableFollowThePartitionPatterns) {
  static const struct {
    const char* region;
    const char* suffix;
  } cases[] = {
      {"cn-south-9", "amazonaws.com.cn"},     {"us-gov-central-7", "amazonaws.com"}, {"us-iso-central-3", "c2s.ic.gov"},
      {"us-isob-central-3", "sc2s.sgov.gov"}, {"eu-isoe-north-1", "cloud.adc-e.uk"}, {"eusc-de-west-2", "amazonaws.eu"},
      {"ap-future-9", "amazonaws.com"},       {"fake-region-10", "amazonaws.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(unicorn::cloud::dns_suffix_for_region(c.region), c.suffix);
  }
}

// The partition patterns are ^(P1|...)\-\w+\-\d+$; near misses of the
// China one fall back to the aws partition.
TEST(Endpoints, RegionPatternEdges) {
  static const struct {
    const char* region;
    const char* suffix;
  } cases[] = {
      {"cn-no_rth-1", "amazonaws.com.cn"},     // '_' is a word character
      {"cn-NORTH-007", "amazonaws.com.cn"},    // so are capitals; digits may lead with 0
      {"cn-north-", "amazonaws.com"},          // no digits
      {"cn--1", "amazonaws.com"},              // no word
      {"cn-north-1-2", "amazonaws.com"},       // one '-' too many
      {"cn-north-1a", "amazonaws.com"},        // not digits to the end
      {"cn-north.x-1", "amazonaws.com"},       // '.' is not a word character
      {"cn-n\xc3\xb6rth-1", "amazonaws.com"},  // nor is a non-ASCII letter
      {"CN-north-1", "amazonaws.com"},         // the prefix is matched as written
      {"xcn-north-1", "amazonaws.com"},        // and only at the start
      {"us-isob-x-1", "sc2s.sgov.gov"},        // the longer prefix of a partition later in the table
      {"us-isobx-x-1", "amazonaws.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(unicorn::cloud::dns_suffix_for_region(c.region), c.suffix);
  }
}

TEST(Endpoints, BucketAddressing) {
  const unicorn::cloud::Url aws{"https", "s3.us-west-2.amazonaws.com", "", ""};
  const unicorn::cloud::Url local{"http", "127.0.0.1", "4569", ""};
  const unicorn::cloud::Url named_http{"http", "s3.local", "9000", "/base"};
  static const struct {
    const char* name;
    const unicorn::cloud::Url* endpoint;
    const char* bucket;
    bool force_path_style;
    const char* url;
  } cases[] = {
      {"virtual", &aws, "my-bucket", false, "https://my-bucket.s3.us-west-2.amazonaws.com"},
      {"forced path", &aws, "my-bucket", true, "https://s3.us-west-2.amazonaws.com/my-bucket"},
      {"dots over https go path-style", &aws, "my.bucket", false, "https://s3.us-west-2.amazonaws.com/my.bucket"},
      {"dots over http may go virtual", &named_http, "my.bucket", false, "http://my.bucket.s3.local:9000/base"},
      {"too short", &aws, "ab", false, "https://s3.us-west-2.amazonaws.com/ab"},
      {"64 characters", &aws, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false,
       "https://s3.us-west-2.amazonaws.com/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"upper case", &aws, "MyBucket", false, "https://s3.us-west-2.amazonaws.com/MyBucket"},
      {"leading hyphen", &aws, "-bucket", false, "https://s3.us-west-2.amazonaws.com/-bucket"},
      {"trailing hyphen", &aws, "bucket-", false, "https://s3.us-west-2.amazonaws.com/bucket-"},
      {"underscore", &aws, "my_bucket", false, "https://s3.us-west-2.amazonaws.com/my_bucket"},
      {"looks like IPv4", &aws, "192.168.5.4", false, "https://s3.us-west-2.amazonaws.com/192.168.5.4"},
      {"IP endpoint forces path", &local, "bucket", false, "http://127.0.0.1:4569/bucket"},
      {"path-style name encoded", &local, "a b#", true, "http://127.0.0.1:4569/a%20b%23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::cloud::s3_bucket_url(*c.endpoint, c.bucket, c.force_path_style).str(), c.url);
  }
}

}  // namespace
