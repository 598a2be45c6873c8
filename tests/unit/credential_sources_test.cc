// The temporary-credential sources: credential_process, the container
// endpoint and STS web identity, each against a real process or a loopback
// server, and their places in the chain.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>

#include "cloud/config.h"
#include "cloud/credential_sources.h"
#include "cloud_test_support.h"
#include "loopback_server.h"

namespace {

using namespace std::chrono_literals;
using cloud_test::LoopbackConnection;
using cloud_test::LoopbackServer;
using cloud_test::TempHome;

class CredentialSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST(CredentialSourceParsing, Iso8601) {
  const auto base = cloud::Clock::from_time_t(1714564800);  // 2024-05-01T12:00:00Z
  static const struct {
    const char* text;
    std::optional<std::chrono::seconds> offset_from_base;
  } cases[] = {
      {"2024-05-01T12:00:00Z", 0s},
      {"2024-05-01T12:00:00.123456Z", 0s},
      {"2024-05-01T14:00:00+02:00", 0s},
      {"2024-05-01T11:30:00-00:30", 0s},
      {"2024-05-01T12:00:00", 0s},
      {"2024-05-01T12:00:10Z", 10s},
      {"2024-05-01", std::nullopt},
      {"tomorrow", std::nullopt},
      {"2024-05-01T12:00:00 UTC", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = cloud::parse_iso8601(c.text);
    ASSERT_EQ(t.has_value(), c.offset_from_base.has_value());
    if (t) {
      EXPECT_EQ(*t, base + *c.offset_from_base);
    }
  }
}

TEST(CredentialSourceParsing, CommandLineSplitting) {
  using Words = std::vector<std::string>;
  static const struct {
    const char* command;
    std::optional<Words> words;
  } cases[] = {
      {"/usr/bin/get-creds --profile dev", Words{"/usr/bin/get-creds", "--profile", "dev"}},
      {"  spaced\t out  ", Words{"spaced", "out"}},
      {"tool 'two words' \"and \\\"three\\\"\"", Words{"tool", "two words", "and \"three\""}},
      {"a\\ b c", Words{"a b", "c"}},
      {"'$HOME' \"$HOME\"", Words{"$HOME", "$HOME"}},
      {"x''y \"\"", Words{"xy", ""}},
      {"tool 'open", std::nullopt},
      {"tool \"open", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(cloud::split_command_line(c.command), c.words);
  }
}

TEST(CredentialSourceProcess, Outcomes) {
  static const struct {
    const char* name;
    std::string command;
    std::string key_or_error;
    bool expires;
  } cases[] = {
      {"static", R"(/bin/echo '{"Version": 1, "AccessKeyId": "AKP", "SecretAccessKey": "SKP"}')", "AKP", false},
      {"temporary",
       R"(/bin/echo '{"Version": 1, "AccessKeyId": "AKT", "SecretAccessKey": "S", "SessionToken": "T", "Expiration": "2099-01-01T00:00:00Z"}')",
       "AKT", true},
      {"fails with stderr", "/bin/sh -c 'echo not logged in >&2; exit 3'",
       "Error when retrieving credentials from custom-process: not logged in", false},
      {"fails silently", "/bin/sh -c 'exit 4'",
       "Error when retrieving credentials from custom-process: exited with status 4", false},
      {"other version", R"(/bin/echo '{"Version": 2, "AccessKeyId": "A", "SecretAccessKey": "S"}')",
       "Error when retrieving credentials from custom-process: Unsupported version for credential process provider, "
       "supported versions: 1",
       false},
      {"missing secret", R"(/bin/echo '{"Version": 1, "AccessKeyId": "A"}')",
       "Error when retrieving credentials from custom-process: Missing required key in response: 'SecretAccessKey'",
       false},
      {"not JSON", "/bin/echo hello",
       "Error when retrieving credentials from custom-process: its output is not a JSON object", false},
      {"no such program", "/nonexistent/get-creds",
       "Error when retrieving credentials from custom-process: cannot run /nonexistent/get-creds: No such file or "
       "directory",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = cloud::fetch_process_credentials(c.command);
    EXPECT_EQ(got ? got->access_key_id : got.error(), c.key_or_error);
    if (got) {
      EXPECT_EQ(got->expiration.has_value(), c.expires);
    }
  }
}

TEST(CredentialSourceProcess, ChainRunsItLazilyFromTheProfile) {
  TempHome home;
  const std::string marker = home.path("ran");
  home.write(".aws/config",
             "[default]\ncredential_process = /bin/sh -c 'touch " + marker +
                 "; echo \"{\\\"Version\\\": 1, \\\"AccessKeyId\\\": \\\"AKPROC\\\", \\\"SecretAccessKey\\\": \\\"S\\\"}\"'\n");
  const auto cfg = cloud_test::resolve_offline({}, home.str());
  EXPECT_FALSE(std::filesystem::exists(marker)) << "ran at start-up";
  const auto creds = cfg.credentials->get();
  ASSERT_TRUE(creds.ok()) << creds.error();
  EXPECT_EQ(creds->access_key_id, "AKPROC");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

std::string container_json(const std::string& key) {
  return R"({"AccessKeyId": ")" + key +
         R"(", "SecretAccessKey": "S", "Token": "TOKEN", "Expiration": "2099-01-01T00:00:00Z"})";
}

TEST_F(CredentialSources, ContainerEndpoint) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", container_json("AKC"))));
  TempHome home;
  const std::string token_file = home.write("token", "first-token\n");
  const auto ep = cloud::container_endpoint(std::nullopt, server.url() + "/v2/credentials", token_file, "ignored");
  ASSERT_TRUE(ep && ep->ok());
  const cloud::HttpTransport transport(cloud::CREDENTIALS_TRANSPORT, "");
  auto creds = cloud::fetch_container_credentials(ep->value(), transport);
  ASSERT_TRUE(creds.ok()) << creds.error();
  EXPECT_EQ(creds->access_key_id, "AKC");
  EXPECT_EQ(creds->session_token, "TOKEN");
  EXPECT_TRUE(creds->expiration.has_value());
  home.write("token", "second-token");  // re-read at every fetch
  ASSERT_TRUE(cloud::fetch_container_credentials(ep->value(), transport).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v2/credentials");
  EXPECT_EQ(requests[0].header("Authorization"), "first-token");
  EXPECT_EQ(requests[1].header("Authorization"), "second-token");
}

TEST(CredentialSourceContainer, AllowedUris) {
  static const struct {
    const char* name;
    std::optional<std::string> relative;
    std::optional<std::string> full;
    std::string url_or_error;
  } cases[] = {
      {"relative", "/v2/creds?id=1", "http://127.0.0.1:1/x", "http://169.254.170.2/v2/creds?id=1"},
      {"loopback", std::nullopt, "http://127.0.0.1:8080/creds", "http://127.0.0.1:8080/creds"},
      {"localhost", std::nullopt, "http://localhost/creds", "http://localhost/creds"},
      {"IPv6 loopback", std::nullopt, "http://[::1]:80/creds", "http://[::1]:80/creds"},
      {"pod identity agent", std::nullopt, "http://169.254.170.23/v1/credentials",
       "http://169.254.170.23/v1/credentials"},
      {"https anywhere", std::nullopt, "https://creds.example.com/x", "https://creds.example.com/x"},
      {"plain http elsewhere", std::nullopt, "http://creds.example.com/x",
       "Error when retrieving credentials from container-role: Unsupported host 'creds.example.com': "
       "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or container agent address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ep = cloud::container_endpoint(c.relative, c.full, std::nullopt, std::nullopt);
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ(*ep ? (*ep)->url : ep->error(), c.url_or_error);
  }
  EXPECT_FALSE(cloud::container_endpoint(std::nullopt, std::nullopt, std::nullopt, std::nullopt).has_value());
}

TEST_F(CredentialSources, ContainerErrors) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(500, "Internal Server Error", "")));
  const cloud::HttpTransport transport(cloud::CREDENTIALS_TRANSPORT, "");
  const auto got = cloud::fetch_container_credentials({server.url() + "/c", "", "a\r\nInjected: 1"}, transport);
  EXPECT_EQ(got.error(), "Error when retrieving credentials from container-role: the authorization token contains a "
                         "line break");
  const auto failed = cloud::fetch_container_credentials({server.url() + "/c", "", ""}, transport);
  EXPECT_EQ(failed.error(), "Error when retrieving credentials from container-role: HTTP 500 Internal Server Error");
}

const char* STS_ANSWER =
    "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
    "<AssumeRoleWithWebIdentityResult><Credentials><SessionToken>ST&amp;1</SessionToken>"
    "<SecretAccessKey>SW</SecretAccessKey><Expiration>2099-01-01T00:00:00Z</Expiration>"
    "<AccessKeyId>ASIAWEB</AccessKeyId></Credentials></AssumeRoleWithWebIdentityResult>"
    "</AssumeRoleWithWebIdentityResponse>";

// Through the whole chain: variables name the token file and role, the STS
// endpoint is a configured one, nothing is sent before the first get().
TEST_F(CredentialSources, WebIdentityThroughTheChain) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", STS_ANSWER)));
  TempHome home;
  const std::string token_file = home.write("token", "eyJ.token+/=");
  home.write(".aws/credentials", "[default]\naws_access_key_id = AKSTATIC\naws_secret_access_key = S\n");
  const cloud::Environment env{{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                               {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/unicorn"},
                               {"AWS_ROLE_SESSION_NAME", "pod-1"},
                               {"AWS_ENDPOINT_URL_STS", server.url()},
                               {"AWS_REGION", "eu-west-1"}};
  const auto cfg = cloud_test::resolve_offline(env, home.str());
  EXPECT_EQ(server.connections(), 0);
  const auto creds = cfg.credentials->get();
  ASSERT_TRUE(creds.ok()) << creds.error();
  EXPECT_EQ(creds->access_key_id, "ASIAWEB");
  EXPECT_EQ(creds->secret_access_key, "SW");
  EXPECT_EQ(creds->session_token, "ST&1");
  ASSERT_TRUE(cfg.credentials->get().ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);  // cached
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body,
            "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Funicorn"
            "&RoleSessionName=pod-1&Version=2011-06-15&WebIdentityToken=eyJ.token%2B%2F%3D");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
}

TEST_F(CredentialSources, WebIdentityErrors) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(
      403, "Forbidden",
      "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>Not authorized to perform "
      "sts:AssumeRoleWithWebIdentity</Message></Error></ErrorResponse>")));
  TempHome home;
  const cloud::HttpTransport transport(cloud::CREDENTIALS_TRANSPORT, "");
  const cloud::Url sts = *cloud::parse_endpoint_url(server.url());
  const auto denied =
      cloud::fetch_web_identity_credentials({home.write("token", "t"), "arn:aws:iam::1:role/r", "s", sts}, transport);
  EXPECT_EQ(denied.error(),
            "Error when retrieving credentials from assume-role-with-web-identity: An error occurred (AccessDenied) "
            "when calling the AssumeRoleWithWebIdentity operation: Not authorized to perform "
            "sts:AssumeRoleWithWebIdentity");
  const auto no_file =
      cloud::fetch_web_identity_credentials({home.path("missing"), "arn:aws:iam::1:role/r", "s", sts}, transport);
  EXPECT_NE(no_file.error().find("cannot read " + home.path("missing") + ": No such file or directory"),
            std::string::npos)
      << no_file.error();
}

// Which configured source wins, without fetching anything remote.
TEST(CredentialChain, Order) {
  static const struct {
    const char* name;
    cloud::Environment env;
    const char* config;
    const char* credentials;
    const char* key_or_error;
  } cases[] = {
      {"environment beats web identity and the profile",
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "/nope"},
        {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}},
       "[default]\ncredential_process = /bin/false\n", nullptr, "AKENV"},
      {"web identity beats static keys (and reports its own failure)",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent/token"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}},
       nullptr, "[default]\naws_access_key_id = AKSTATIC\naws_secret_access_key = S\n",
       "Error when retrieving credentials from assume-role-with-web-identity: cannot read /nonexistent/token: No such "
       "file or directory"},
      {"web identity needs both the token file and the role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent/token"}},
       nullptr, "[default]\naws_access_key_id = AKSTATIC\naws_secret_access_key = S\n", "AKSTATIC"},
      {"static keys beat credential_process",
       {},
       "[default]\ncredential_process = /bin/false\n",
       "[default]\naws_access_key_id = AKSTATIC\naws_secret_access_key = S\n", "AKSTATIC"},
      {"credential_process beats the container endpoint",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/"}},
       "[default]\ncredential_process = /bin/sh -c 'echo nope >&2; exit 1'\n", nullptr,
       "Error when retrieving credentials from custom-process: nope"},
      {"container endpoint last",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/"}},
       nullptr, nullptr,
       "Error when retrieving credentials from container-role: Unsupported host 'creds.example.com': "
       "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or container agent address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.config) home.write(".aws/config", c.config);
    if (c.credentials) home.write(".aws/credentials", c.credentials);
    const auto cfg = cloud_test::resolve_offline(c.env, home.str());
    const auto got = cfg.credentials->get();
    EXPECT_EQ(got ? got->access_key_id : got.error(), c.key_or_error);
  }
}

}  // namespace
