// The standard configuration: profile files, then resolution from
// variables and files in a temporary HOME.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <optional>
#include <string>

#include "cloud/config.h"
#include "cloud/profile_file.h"
#include "cloud/s3_client.h"
#include "cloud_test_support.h"

namespace {

using cloud_test::TempHome;
using unicorn::cloud::Environment;

// ---------------------------------------------------------------------------
// Profile file syntax

TEST(ProfileFile, Parses) {
  const std::string text =
      "# comment\n"
      "; another\n"
      "[default]\n"
      "region = us-west-2\n"
      "aws_secret_access_key=abc/def+ghi;jkl#mno\n"
      "output = json # trailing comment\n"
      "\n"
      "[profile   dev ]   ; comment after a header\n"
      "s3 =\n"
      "  addressing_style = virtual\n"
      "  # a comment inside\n"
      "\tuse_accelerate_endpoint = false\n"
      "role_arn = arn:aws:iam::1:role/x\n"
      "note = first\n"
      "  second\r\n"
      "empty =\n";
  const unicorn::cloud::ProfileFile f = unicorn::cloud::parse_profile_file(text, "/x/config");
  ASSERT_EQ(f.sections.count("default"), 1u);
  ASSERT_EQ(f.sections.count("profile dev"), 1u);
  const unicorn::cloud::Section& d = f.sections.at("default");
  EXPECT_EQ(d.at("region").value, "us-west-2");
  EXPECT_EQ(d.at("aws_secret_access_key").value, "abc/def+ghi;jkl#mno");
  EXPECT_EQ(d.at("output").value, "json");
  const unicorn::cloud::Section& dev = f.sections.at("profile dev");
  EXPECT_EQ(dev.at("s3").value, "");
  EXPECT_EQ(dev.at("s3").sub.at("addressing_style"), "virtual");
  EXPECT_EQ(dev.at("s3").sub.at("use_accelerate_endpoint"), "false");
  EXPECT_EQ(dev.at("role_arn").value, "arn:aws:iam::1:role/x");
  EXPECT_EQ(dev.at("note").value, "first\nsecond");
  EXPECT_EQ(dev.at("empty").value, "");
}

TEST(ProfileFile, RejectsMalformedLinesWithoutQuotingThem) {
  static const struct {
    const char* name;
    const char* text;
    const char* line;
  } cases[] = {
      {"property before any section", "aws_secret_access_key = SECRETVALUE\n[default]\n", "line 1"},
      {"line without '='", "[default]\naws_secret_access_key SECRETVALUE\n", "line 2"},
      {"header without ']'", "[default\nregion = x\n", "line 1"},
      {"text after header", "[default] SECRETVALUE\n", "line 1"},
      {"empty section name", "[ ]\n", "line 1"},
      {"empty property name", "[default]\n = SECRETVALUE\n", "line 2"},
      {"indented line first", "  SECRETVALUE = 1\n[default]\n", "line 1"},
      {"indented line after header", "[default]\n  SECRETVALUE\n", "line 2"},
      {"sub-property without '='", "[default]\ns3 =\n  SECRETVALUE\n", "line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      unicorn::cloud::parse_profile_file(c.text, "/home/u/.aws/credentials");
      ADD_FAILURE() << "parsed";
    } catch (const unicorn::cloud::CloudConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("/home/u/.aws/credentials"), std::string::npos) << what;
      EXPECT_NE(what.find(c.line), std::string::npos) << what;
      EXPECT_EQ(what.find("SECRETVALUE"), std::string::npos) << what;
    }
  }
}

// ---------------------------------------------------------------------------
// Resolution

struct Files {
  const char* config = nullptr;       // ~/.aws/config
  const char* credentials = nullptr;  // ~/.aws/credentials
};

struct Want {
  std::string access_key_or_error;  // "AK..." or the error text
  std::string session_token;
  std::optional<std::string> region;
  std::string s3;                  // endpoint URL or error text
  std::string dynamodb;            // endpoint URL or error text
  std::string s3_bucket_url = "";  // for bucket "my-bucket", when not empty
  std::string ca_bundle = "";
};

struct Resolution {
  std::string name;
  Environment env;
  Files files;
  Want want;
};

// What the chain says when no source has credentials; the tests run with
// instance metadata off.
const char* const NO_CREDENTIALS =
    "Unable to locate credentials (tried: environment, web identity, profile default, container; instance "
    "metadata is disabled by AWS_EC2_METADATA_DISABLED)";

std::string endpoint_text(const unicorn::cloud::StandardConfig& cfg, const char* service) {
  const auto ep = cfg.endpoint(service);
  return ep ? ep->url.str() : ep.error();
}

TEST(CloudConfig, Resolution) {
  const char* NO_REGION =
      "You must specify a region. Set AWS_REGION, or region in [default] of ~/.aws/config (AWS_CONFIG_FILE).";
  const char* NO_REGION_DEV =
      "You must specify a region. Set AWS_REGION, or region in [profile dev] of ~/.aws/config (AWS_CONFIG_FILE).";
  const char* NO_REGION_NOPE =
      "You must specify a region. Set AWS_REGION, or region in [profile nope] of ~/.aws/config (AWS_CONFIG_FILE).";
  static const Resolution cases[] = {
      {"nothing configured", {}, {}, {NO_CREDENTIALS, "", std::nullopt, NO_REGION, NO_REGION}},
      {"environment credentials with token",
       {{"AWS_ACCESS_KEY_ID", "AKENV"},
        {"AWS_SECRET_ACCESS_KEY", "SKENV"},
        {"AWS_SESSION_TOKEN", "TOK"},
        {"AWS_REGION", "eu-west-1"}},
       {},
       {"AKENV", "TOK", "eu-west-1", "https://s3.eu-west-1.amazonaws.com", "https://dynamodb.eu-west-1.amazonaws.com",
        "https://my-bucket.s3.eu-west-1.amazonaws.com"}},
      {"partial environment credentials",
       {{"AWS_ACCESS_KEY_ID", "AKENV"}},
       {.credentials = "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = SKFILE\n"},
       {"Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY", "", std::nullopt, NO_REGION, NO_REGION}},
      {"empty variables count as unset",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"AWS_REGION", ""}, {"AWS_ENDPOINT_URL", ""}},
       {.config = "[default]\nregion = us-east-2\n",
        .credentials = "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = SKFILE\n"},
       {"AKFILE", "", "us-east-2", "https://s3.us-east-2.amazonaws.com", "https://dynamodb.us-east-2.amazonaws.com"}},
      {"environment beats files",
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "SKENV"}},
       {.credentials = "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = SKFILE\n"},
       {"AKENV", "", std::nullopt, NO_REGION, NO_REGION}},
      {"static keys and token in the config file",
       {},
       {.config = "[default]\naws_access_key_id = AKCFG\naws_secret_access_key = SKCFG\naws_session_token = T\n"
                  "region = ap-south-1\n"},
       {"AKCFG", "T", "ap-south-1", "https://s3.ap-south-1.amazonaws.com",
        "https://dynamodb.ap-south-1.amazonaws.com"}},
      {"credentials file wins per key, config supplies the rest",
       {},
       {.config = "[default]\naws_access_key_id = AKCFG\naws_secret_access_key = SKCFG\nregion = sa-east-1\n",
        .credentials = "[default]\naws_access_key_id = AKCRED\naws_secret_access_key = SKCRED\n"},
       {"AKCRED", "", "sa-east-1", "https://s3.sa-east-1.amazonaws.com", "https://dynamodb.sa-east-1.amazonaws.com"}},
      {"partial keys in a profile",
       {},
       {.credentials = "[default]\naws_access_key_id = AKCRED\n"},
       {"Partial credentials found in profile default, missing: aws_secret_access_key", "", std::nullopt, NO_REGION,
        NO_REGION}},
      {"named profile: [profile NAME] in config, [NAME] in credentials",
       {{"AWS_PROFILE", "dev"}},
       {.config = "[default]\nregion = us-east-1\n[profile dev]\nregion = cn-north-1\n",
        .credentials = "[default]\naws_access_key_id = AKDEF\naws_secret_access_key = S\n"
                       "[dev]\naws_access_key_id = AKDEV\naws_secret_access_key = S\n"},
       {"AKDEV", "", "cn-north-1", "https://s3.cn-north-1.amazonaws.com.cn",
        "https://dynamodb.cn-north-1.amazonaws.com.cn"}},
      {"a bare [NAME] in the config file is no profile",
       {{"AWS_PROFILE", "dev"}},
       {.config = "[dev]\nregion = us-west-1\n",
        .credentials = "[dev]\naws_access_key_id = AKDEV\naws_secret_access_key = S\n"},
       {"AKDEV", "", std::nullopt, NO_REGION_DEV, NO_REGION_DEV}},
      {"[profile default] outranks [default]",
       {},
       {.config = "[default]\nregion = us-west-1\n[profile default]\nregion = us-west-2\n"},
       {NO_CREDENTIALS, "", "us-west-2", "https://s3.us-west-2.amazonaws.com",
        "https://dynamodb.us-west-2.amazonaws.com"}},
      {"missing named profile",
       {{"AWS_PROFILE", "nope"}},
       {.config = "[default]\nregion = us-west-1\n"},
       {"The config profile (nope) could not be found", "", std::nullopt, NO_REGION_NOPE, NO_REGION_NOPE}},
      {"files named by variables, with ~",
       {{"AWS_CONFIG_FILE", "~/etc/conf"}, {"AWS_SHARED_CREDENTIALS_FILE", "~/etc/creds"}},
       {.config = "[default]\nregion = us-west-1\n",
        .credentials = "[default]\naws_access_key_id = AKIGNORED\naws_secret_access_key = S\n"},
       {"AKALT", "", "eu-north-1", "https://s3.eu-north-1.amazonaws.com", "https://dynamodb.eu-north-1.amazonaws.com"}},
      {"AWS_REGION beats AWS_DEFAULT_REGION beats the profile",
       {{"AWS_REGION", "eu-west-3"}, {"AWS_DEFAULT_REGION", "eu-west-2"}},
       {.config = "[default]\nregion = eu-west-1\n"},
       {NO_CREDENTIALS, "", "eu-west-3", "https://s3.eu-west-3.amazonaws.com",
        "https://dynamodb.eu-west-3.amazonaws.com"}},
      {"AWS_DEFAULT_REGION beats the profile",
       {{"AWS_DEFAULT_REGION", "eu-west-2"}},
       {.config = "[default]\nregion = eu-west-1\n"},
       {NO_CREDENTIALS, "", "eu-west-2", "https://s3.eu-west-2.amazonaws.com",
        "https://dynamodb.eu-west-2.amazonaws.com"}},
      {"per-service variable beats the global one; configured S3 goes path-style",
       {{"AWS_REGION", "us-east-1"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:9000/"},
        {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:4569"}},
       {},
       {NO_CREDENTIALS, "", "us-east-1", "http://127.0.0.1:4569", "http://127.0.0.1:9000",
        "http://127.0.0.1:4569/my-bucket"}},
      {"configured host name endpoint still path-style by default",
       {{"AWS_REGION", "us-east-1"}, {"AWS_ENDPOINT_URL_S3", "http://s3.local:4569"}},
       {},
       {NO_CREDENTIALS, "", "us-east-1", "http://s3.local:4569", "https://dynamodb.us-east-1.amazonaws.com",
        "http://s3.local:4569/my-bucket"}},
      {"addressing_style = virtual with a configured endpoint",
       {{"AWS_REGION", "us-east-1"}, {"AWS_ENDPOINT_URL_S3", "http://s3.local:4569"}},
       {.config = "[default]\ns3 =\n  addressing_style = virtual\n"},
       {NO_CREDENTIALS, "", "us-east-1", "http://s3.local:4569", "https://dynamodb.us-east-1.amazonaws.com",
        "http://my-bucket.s3.local:4569"}},
      {"addressing_style = path on AWS",
       {{"AWS_REGION", "us-east-1"}},
       {.config = "[default]\ns3 =\n  addressing_style = path\n"},
       {NO_CREDENTIALS, "", "us-east-1", "https://s3.us-east-1.amazonaws.com",
        "https://dynamodb.us-east-1.amazonaws.com", "https://s3.us-east-1.amazonaws.com/my-bucket"}},
      {"profile [services] sub-sections beat the profile's endpoint_url",
       {{"AWS_PROFILE", "local"}},
       {.config = "[profile local]\nregion = us-east-1\nendpoint_url = http://127.0.0.1:1\nservices = loop\n"
                  "[services loop]\ndynamodb =\n  endpoint_url = http://127.0.0.1:8000\n"},
       {"Unable to locate credentials (tried: environment, web identity, profile local, container; instance "
        "metadata is disabled by AWS_EC2_METADATA_DISABLED)",
        "", "us-east-1", "http://127.0.0.1:1", "http://127.0.0.1:8000"}},
      {"ignored by variable",
       {{"AWS_REGION", "us-east-1"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}},
       {.config = "[default]\nendpoint_url = http://127.0.0.1:2\n"},
       {NO_CREDENTIALS, "", "us-east-1", "https://s3.us-east-1.amazonaws.com",
        "https://dynamodb.us-east-1.amazonaws.com", "https://my-bucket.s3.us-east-1.amazonaws.com"}},
      {"ignored by profile",
       {{"AWS_REGION", "us-east-1"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}},
       {.config = "[default]\nignore_configured_endpoint_urls = true\n"},
       {NO_CREDENTIALS, "", "us-east-1", "https://s3.us-east-1.amazonaws.com",
        "https://dynamodb.us-east-1.amazonaws.com"}},
      {"variable false overrides profile true",
       {{"AWS_REGION", "us-east-1"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "false"}},
       {.config = "[default]\nignore_configured_endpoint_urls = true\n"},
       {NO_CREDENTIALS, "", "us-east-1", "http://127.0.0.1:1", "http://127.0.0.1:1"}},
      {"endpoint without region",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}},
       {},
       {NO_CREDENTIALS, "", std::nullopt, NO_REGION, NO_REGION}},
      {"CA bundle from the variable",
       {{"AWS_CA_BUNDLE", "/etc/ca.pem"}},
       {.config = "[default]\nca_bundle = /other.pem\n"},
       {NO_CREDENTIALS, "", std::nullopt, NO_REGION, NO_REGION, "", "/etc/ca.pem"}},
      {"CA bundle from the profile",
       {},
       {.config = "[default]\nca_bundle = /other.pem\n"},
       {NO_CREDENTIALS, "", std::nullopt, NO_REGION, NO_REGION, "", "/other.pem"}},
  };
  for (const Resolution& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.files.config) home.write(".aws/config", c.files.config);
    if (c.files.credentials) home.write(".aws/credentials", c.files.credentials);
    if (c.env.count("AWS_CONFIG_FILE")) {
      home.write("etc/conf", "[default]\nregion = eu-north-1\n");
      home.write("etc/creds", "[default]\naws_access_key_id = AKALT\naws_secret_access_key = S\n");
    }
    const unicorn::cloud::StandardConfig cfg = cloud_test::resolve_offline(c.env, home.str());
    ASSERT_NE(cfg.credentials, nullptr);
    const auto creds = cfg.credentials->get();
    EXPECT_EQ(creds ? creds->access_key_id : creds.error(), c.want.access_key_or_error);
    if (creds) {
      EXPECT_EQ(creds->session_token, c.want.session_token);
    }
    EXPECT_EQ(cfg.region, c.want.region);
    EXPECT_EQ(endpoint_text(cfg, "s3"), c.want.s3);
    EXPECT_EQ(endpoint_text(cfg, "dynamodb"), c.want.dynamodb);
    if (!c.want.s3_bucket_url.empty()) {
      const unicorn::cloud::ServiceEndpointResolver s3(cfg, "s3");
      const auto url = cloud_test::s3_bucket_url(s3, cfg, "my-bucket");
      EXPECT_EQ(url ? url->str() : url.error(), c.want.s3_bucket_url);
    }
    EXPECT_EQ(cfg.ca_bundle, c.want.ca_bundle);
  }
}

TEST(CloudConfig, StartUpFailures) {
  static const struct {
    const char* name;
    Environment env;
    Files files;
    const char* message_part;
  } cases[] = {
      {"unparsable config file", {}, {.config = "[default]\nregion\n"}, "config"},
      {"unparsable credentials file",
       {},
       {.credentials = "[default]\naws_secret_access_key SECRETVALUE\n"},
       "credentials"},
      {"endpoint without scheme", {{"AWS_ENDPOINT_URL", "localhost:4566"}}, {}, "AWS_ENDPOINT_URL"},
      {"endpoint with another scheme", {{"AWS_ENDPOINT_URL_S3", "ftp://host"}}, {}, "AWS_ENDPOINT_URL_S3"},
      {"endpoint without host", {{"AWS_ENDPOINT_URL_DYNAMODB", "http://"}}, {}, "AWS_ENDPOINT_URL_DYNAMODB"},
      {"endpoint with bad port", {{"AWS_ENDPOINT_URL", "http://h:99999"}}, {}, "port"},
      {"endpoint with a space", {{"AWS_ENDPOINT_URL", "http://h st"}}, {}, "AWS_ENDPOINT_URL"},
      {"endpoint with a query", {{"AWS_ENDPOINT_URL", "http://h/?x=1"}}, {}, "query"},
      {"endpoint quoted without its query",
       {{"AWS_ENDPOINT_URL", "http://h/?X-Amz-Security-Token=SECRETVALUE"}},
       {},
       "Invalid endpoint URL \"http://h/\" from AWS_ENDPOINT_URL: it has a query or a fragment"},
      {"endpoint quoted without its fragment",
       {{"AWS_ENDPOINT_URL_S3", "http://h:1#SECRETVALUE"}},
       {},
       "Invalid endpoint URL \"http://h:1\" from AWS_ENDPOINT_URL_S3"},
      {"endpoint quoted without a query holding an at sign",
       {{"AWS_ENDPOINT_URL", "http://h/?u=SECRETVALUE@x"}},
       {},
       "Invalid endpoint URL \"http://h/\" from AWS_ENDPOINT_URL"},
      {"endpoint with an IPv4 address in brackets",
       {{"AWS_ENDPOINT_URL", "http://[1.2.3.4]:4566"}},
       {},
       "its IPv6 address is malformed"},
      {"endpoint with nine IPv6 groups",
       {{"AWS_ENDPOINT_URL", "http://[1:2:3:4:5:6:7:8:9]"}},
       {},
       "its IPv6 address is malformed"},
      {"endpoint with user info is not echoed",
       {{"AWS_ENDPOINT_URL", "http://user:SECRETVALUE@h"}},
       {},
       "user information"},
      {"malformed endpoint in a profile", {}, {.config = "[default]\nendpoint_url = nota url\n"}, "profile default"},
      {"invalid region", {{"AWS_REGION", "us east 1"}}, {}, "AWS_REGION"},
      {"invalid addressing style", {}, {.config = "[default]\ns3 =\n  addressing_style = sideways\n"}, "sideways"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.files.config) home.write(".aws/config", c.files.config);
    if (c.files.credentials) home.write(".aws/credentials", c.files.credentials);
    try {
      cloud_test::resolve_offline(c.env, home.str());
      ADD_FAILURE() << "resolved";
    } catch (const unicorn::cloud::CloudConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
      EXPECT_EQ(what.find("SECRETVALUE"), std::string::npos) << what;
    }
  }
}

TEST(CloudConfig, MissingFilesAreNotErrors) {
  TempHome home;
  const Environment env{{"AWS_CONFIG_FILE", home.path("nope/config")},
                        {"AWS_SHARED_CREDENTIALS_FILE", home.path("nope/credentials")}};
  const unicorn::cloud::StandardConfig cfg = cloud_test::resolve_offline(env, home.str());
  EXPECT_EQ(cfg.credentials->get().error(), NO_CREDENTIALS);
  EXPECT_EQ(cfg.profile, "default");
}

// Either file is read only when it is a regular file of at most 1 MiB: a
// FIFO is never waited on and /dev/zero never read.
TEST(CloudConfig, FilesOtherThanSmallRegularOnesAreRefused) {
  static const struct {
    const char* name;
    const char* kind;     // what the path is made as
    const char* refusal;  // the end of the message; null: read
  } cases[] = {
      {"character device", "/dev/zero", ": it is a character device, not a regular file"},
      {"FIFO", "fifo", ": it is a FIFO, not a regular file"},
      {"directory", "dir", ": it is a directory, not a regular file"},
      {"one byte over 1 MiB", "big", ": it is larger than 1048576 bytes"},
      {"1 MiB", "full", nullptr},
      {"link to a regular file", "link", nullptr},
  };
  for (const char* variable : {"AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(variable) + ": " + c.name);
      TempHome home;
      const std::string kind = c.kind;
      std::string path = home.path("file");
      std::string comment = "# " + std::string(unicorn::cloud::MAX_PROFILE_FILE - 3, 'c') + "\n";
      if (kind.starts_with("/")) {
        path = kind;
      } else if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else if (kind == "dir") {
        std::filesystem::create_directories(path);
      } else if (kind == "big") {
        TempHome::write_text(path, comment + "\n");
      } else if (kind == "full") {
        TempHome::write_text(path, comment);
      } else {
        TempHome::write_text(home.path("target"), "[default]\nregion = eu-west-3\n");
        std::filesystem::create_symlink(home.path("target"), path);
      }
      const Environment env{{variable, path}, {"AWS_REGION", "us-east-1"}};
      try {
        cloud_test::resolve_offline(env, home.str());
        EXPECT_EQ(c.refusal, nullptr);
      } catch (const unicorn::cloud::CloudConfigError& e) {
        EXPECT_EQ(e.what(), c.refusal ? "Unable to read config file: " + path + c.refusal : std::string());
      }
    }
  }
}

TEST(CloudConfig, UnreadableFileIsAStartUpFailure) {
  if (geteuid() == 0) {
    // root reads a 0000 file anyway; a directory in its place fails for all.
    TempHome home;
    std::filesystem::create_directories(home.path(".aws/config"));
    EXPECT_THROW(cloud_test::resolve_offline({}, home.str()), unicorn::cloud::CloudConfigError);
    return;
  }
  TempHome home;
  const std::string p = home.write(".aws/config", "[default]\n");
  std::filesystem::permissions(p, std::filesystem::perms::none);
  EXPECT_THROW(cloud_test::resolve_offline({}, home.str()), unicorn::cloud::CloudConfigError);
}

}  // namespace
