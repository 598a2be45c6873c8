// Instance metadata (IMDSv2) against a loopback fake that insists on the
// token flow: it refuses a token request without the TTL header and every
// GET without the token it issued. Normal and faulty answers, the time
// budget, its place at the end of the chain, and the region it may supply.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "cloud/config.h"
#include "cloud/credential_sources.h"
#include "cloud/dynamodb_client.h"
#include "cloud/instance_metadata.h"
#include "cloud/s3_client.h"
#include "cloud_test_support.h"
#include "loopback_server.h"

namespace {

using namespace std::chrono_literals;
using cloud_test::http_response;
using cloud_test::LoopbackConnection;
using cloud_test::LoopbackServer;
using cloud_test::TempHome;
using SteadyClock = std::chrono::steady_clock;

// Runs the metadata client, alone and inside the resolved configuration, against FakeImds, a
// loopback server whose answer at each step comes from a FakeAnswers. The client fetches a token
// with a PUT, then sends GETs that carry it: role list and credentials, or the region. The fake
// records requests and connections, and the tests count them to show that results are cached,
// lookups are shared and nothing is contacted too early. Some tests swap an answer while the
// server runs, which is why the answers are guarded by a mutex. The timing tests use real time, so
// their bounds leave slack.
constexpr const char* ISSUED_TOKEN = "AQAEAtokenFROMtheFAKE==";
// Distinctive values, so CredentialsAnswers can search an error text for them and notice a leaked
// secret.
constexpr const char* SECRET = "imds/secret+KEY";
constexpr const char* SESSION = "IQoJsessionTOKEN//";
// The trailing slash matters: this path itself returns the role list, and a role name appended to
// it directly gives the path of that role's credentials.
constexpr const char* ROLES = "/latest/meta-data/iam/security-credentials/";

// Writes UTC in whole seconds, so a fraction is lost; a test that depends on the exact expiry has
// to round first. gmtime_r fills a local tm, which matters because the server's handler calls this
// too.
std::string iso8601(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Both arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes. An empty key is allowed and is used to test that the client rejects it.
std::string credentials_json(const std::string& key, const std::string& expiration) {
  return R"({"Code": "Success", "LastUpdated": "2024-05-01T12:00:00Z", "Type": "AWS-HMAC", "AccessKeyId": ")" + key +
         R"(", "SecretAccessKey": ")" + SECRET + R"(", "Token": ")" + SESSION + R"(", "Expiration": ")" + expiration +
         R"("})";
}

// What the fake answers at each step: a full HTTP response, "" for the
// regular answer, or SILENT to accept the request and never answer.
constexpr const char* SILENT = "<silent>";

// Has to stay an aggregate, because the tests fill it with designated initializers. Those must
// follow the order of declaration, so reordering the fields breaks cases such as the one that sets
// credentials and token_delay.
struct FakeAnswers {
  std::string token{};        // PUT /latest/api/token
  std::string roles{};        // GET .../security-credentials/
  std::string credentials{};  // GET .../security-credentials/ROLE
  std::string region{};       // GET /latest/meta-data/placement/region
  // Slept before the token request is answered, whatever that answer is.
  std::chrono::milliseconds token_delay{0};
  std::string role = "unicorn-role";
  // Kept apart from the token handed out, so a test can make the fake refuse its own token.
  std::string expected_token = ISSUED_TOKEN;  // what GETs must carry
};

class FakeImds {
 public:
  explicit FakeImds(FakeAnswers answers)
      : answers_(std::move(answers)), server_([this](LoopbackConnection& c) { serve(c); }) {}

  std::string url() const { return server_.url(); }
  std::vector<cloud_test::ReceivedRequest> requests() const { return server_.requests(); }
  int connections() const { return server_.connections(); }
  // Takes effect from the next request read, as serve copies the answers afresh for each request.
  void set_credentials(std::string answer) {
    std::lock_guard l(mu_);
    answers_.credentials = std::move(answer);
  }
  void set_region(std::string answer) {
    std::lock_guard l(mu_);
    answers_.region = std::move(answer);
  }

 private:
  void serve(LoopbackConnection& c) {
    while (auto req = c.read_request()) {
      FakeAnswers a;
      {
        std::lock_guard l(mu_);
        a = answers_;
      }
      std::string answer;
      if (req->method == "PUT" && req->target == "/latest/api/token") {
        std::this_thread::sleep_for(a.token_delay);
        answer = req->header("x-aws-ec2-metadata-token-ttl-seconds") != "21600" ? http_response(400, "Bad Request", "")
                 : a.token.empty()                                              ? http_response(200, "OK", ISSUED_TOKEN)
                                                                                : a.token;
      } else if (req->method != "GET") {
        answer = http_response(405, "Method Not Allowed", "");
      } else if (req->header("x-aws-ec2-metadata-token") != a.expected_token) {
        answer = http_response(401, "Unauthorized", "");
      } else if (req->target == ROLES) {
        answer = a.roles.empty() ? http_response(200, "OK", a.role) : a.roles;
      } else if (cloud_test::percent_decoded(req->target) == ROLES + a.role) {
        answer = a.credentials.empty()
                     ? http_response(200, "OK",
                                     credentials_json("ASIAIMDS", iso8601(unicorn::cloud::Clock::now() + 6h)))
                     : a.credentials;
      } else if (req->target == "/latest/meta-data/placement/region") {
        answer = a.region.empty() ? http_response(200, "OK", "eu-west-1") : a.region;
      } else {
        answer = http_response(404, "Not Found", "");
      }
      if (answer == SILENT) {
        c.hold_open();
        return;
      }
      c.write(answer);
    }
  }

  std::mutex mu_;
  FakeAnswers answers_;  // guarded by mu_
  // Declared last because serve uses the mutex and the answers: they are constructed before the
  // server can call it and destroyed after the server is gone.
  LoopbackServer server_;
};

class InstanceMetadataTest : public ::testing::Test {
 protected:
  // Done before the tests start threads, because curl_global_init is not thread-safe in all builds
  // of libcurl.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

unicorn::cloud::InstanceMetadata client_for(const FakeImds& fake) {
  return unicorn::cloud::InstanceMetadata(*unicorn::cloud::parse_endpoint_url(fake.url()), "");
}

TEST_F(InstanceMetadataTest, CredentialsAnswers) {
  const std::string PAST = "2001-01-01T00:00:00Z";
  const std::string FUTURE = "2099-01-01T00:00:00Z";
  static const struct {
    const char* name;
    FakeAnswers answers;
    std::string key_or_error;
  } cases[] = {
      {"regular", {}, "ASIAIMDS"},
      {"several roles listed: the first",
       {.roles = http_response(200, "OK", "unicorn-role\nother-role\n")},
       "ASIAIMDS"},
      {"role name that needs encoding", {.role = "unicorn+role@x"}, "ASIAIMDS"},
      {"token refused",
       {.token = http_response(403, "Forbidden", "")},
       "the session token request was refused: HTTP 403 Forbidden"},
      {"no token service (IMDSv1 only)",
       {.token = http_response(404, "Not Found", "")},
       "the session token request failed: HTTP 404 Not Found"},
      {"empty token", {.token = http_response(200, "OK", "")}, "the session token request returned no usable token"},
      {"token with a line break",
       {.token = http_response(200, "OK", "abc\r\nX-Injected: 1")},
       "the session token request returned no usable token"},
      {"GETs refused: the token is not the one expected",
       {.expected_token = "another-token"},
       "the role list request was refused: HTTP 401 Unauthorized"},
      {"no role: 404", {.roles = http_response(404, "Not Found", "")}, "no IAM role is attached to the instance"},
      {"no role: empty list", {.roles = http_response(200, "OK", "\n")}, "no IAM role is attached to the instance"},
      {"role list fails",
       {.roles = http_response(500, "Internal Server Error", "")},
       "the role list request failed: HTTP 500 Internal Server Error"},
      {"role's credentials missing",
       {.credentials = http_response(404, "Not Found", "")},
       "the credentials request for role unicorn-role failed: HTTP 404 Not Found"},
      {"not JSON",
       {.credentials = http_response(200, "OK", "<html>captive portal</html>")},
       "the credentials answer is not a JSON object"},
      {"JSON but not an object",
       {.credentials = http_response(200, "OK", R"(["ASIAIMDS"])")},
       "the credentials answer is not a JSON object"},
      {"no Token",
       {.credentials = http_response(200, "OK",
                                     R"({"AccessKeyId": "ASIAIMDS", "SecretAccessKey": "imds/secret+KEY", )"
                                     R"("Expiration": "2099-01-01T00:00:00Z"})")},
       "the credentials answer has no Token"},
      {"no Expiration",
       {.credentials = http_response(
            200, "OK", R"({"AccessKeyId": "ASIAIMDS", "SecretAccessKey": "imds/secret+KEY", "Token": "T"})")},
       "the credentials answer has no Expiration"},
      {"empty AccessKeyId",
       {.credentials = http_response(200, "OK", credentials_json("", FUTURE))},
       "the credentials answer has no AccessKeyId"},
      {"Code other than Success",
       {.credentials = http_response(200, "OK", R"({"Code": "AssumeRoleUnauthorizedAccess"})")},
       "the credentials answer reports AssumeRoleUnauthorizedAccess instead of Success"},
      {"already expired",
       {.credentials = http_response(200, "OK", credentials_json("ASIAIMDS", PAST))},
       "the credentials it returned have already expired"},
      {"Expiration not a time",
       {.credentials = http_response(200, "OK", credentials_json("ASIAIMDS", "soon"))},
       "the credentials answer's Expiration is not an ISO 8601 time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImds fake(c.answers);
    const auto got = client_for(fake).credentials();
    EXPECT_EQ(got ? got->access_key_id : got.error(), c.key_or_error);
    if (got) {
      EXPECT_EQ(got->secret_access_key, SECRET);
      EXPECT_EQ(got->session_token, SESSION);
      EXPECT_TRUE(got->expiration.has_value());
    } else {
      EXPECT_EQ(got.error().find(ISSUED_TOKEN), std::string::npos);
      EXPECT_EQ(got.error().find(SECRET), std::string::npos);
      EXPECT_EQ(got.error().find(SESSION), std::string::npos);
    }
    // The flow as sent: one token PUT with the TTL, then GETs carrying it.
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/latest/api/token");
    EXPECT_EQ(requests[0].header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "GET");
      EXPECT_EQ(requests[i].header("x-aws-ec2-metadata-token"), ISSUED_TOKEN);
    }
    if (got) {
      ASSERT_EQ(requests.size(), 3u);
      EXPECT_EQ(requests[1].target, ROLES);
      EXPECT_EQ(requests[2].target, ROLES + unicorn::cloud::uri_encode(c.answers.role, false));
    }
  }
}

// Every lookup shares one 1 s budget: a silent step ends it after about a
// second, however much of the budget the steps before it used.
TEST_F(InstanceMetadataTest, SilentStepsEndWithinTheBudget) {
  // In the third case the token takes 600 ms, which leaves about 400 ms for the silent credentials
  // step. If that step had a full second of its own, the total would be about 1.6 s and break the
  // upper bound below.
  static const struct {
    const char* name;
    FakeAnswers answers;
    // Null for the slow-token case, whose error is checked just as far as the role path and not
    // for the name behind it.
    const char* fault_path;
  } cases[] = {
      {"token request silent", {.token = SILENT}, "/latest/api/token"},
      {"role list silent", {.roles = SILENT}, ROLES},
      {"credentials silent after a slow token", {.credentials = SILENT, .token_delay = 600ms}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImds fake(c.answers);
    const auto t0 = SteadyClock::now();
    const auto got = client_for(fake).credentials();
    // Measured before the checks, so their cost does not count towards the time.
    const auto took = SteadyClock::now() - t0;
    ASSERT_FALSE(got.ok());
    if (c.fault_path) {
      EXPECT_EQ(got.error(), "Read timeout on endpoint URL: \"" + fake.url() + c.fault_path + "\"");
    } else {
      EXPECT_TRUE(got.error().starts_with("Read timeout on endpoint URL: \"" + fake.url() + ROLES)) << got.error();
    }
    // The lower bound shows that the client really waited for an answer; the upper one leaves
    // about half a second for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 1500ms);
  }
}

TEST_F(InstanceMetadataTest, NothingListening) {
  int port;
  {
    LoopbackServer gone(cloud_test::answer_with(""));
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const auto t0 = SteadyClock::now();
  const auto got = unicorn::cloud::InstanceMetadata(*unicorn::cloud::parse_endpoint_url(url), "").credentials();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("Could not connect to the endpoint URL: \"" + url + "/latest/api/token\""))
      << got.error();
  EXPECT_LT(SteadyClock::now() - t0, 1s);
}

// A region lookup needs the token and one GET but no role, so these cases fail in the token or the
// region step. A trailing line break is removed from the answer, while a 200 with an HTML page is
// rejected because it is no region name.
TEST_F(InstanceMetadataTest, RegionAnswers) {
  static const struct {
    const char* name;
    FakeAnswers answers;
    std::string region_or_error;
  } cases[] = {
      {"regular", {}, "eu-west-1"},
      {"with a line break", {.region = http_response(200, "OK", "ap-southeast-2\n")}, "ap-southeast-2"},
      {"not a region",
       {.region = http_response(200, "OK", "<html>hello</html>")},
       "the region request returned no region name"},
      {"missing", {.region = http_response(404, "Not Found", "")}, "the region request failed: HTTP 404 Not Found"},
      {"token refused",
       {.token = http_response(403, "Forbidden", "")},
       "the session token request was refused: HTTP 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImds fake(c.answers);
    const auto got = client_for(fake).region();
    EXPECT_EQ(got ? got.value() : got.error(), c.region_or_error);
  }
}

TEST(InstanceMetadataEndpoint, FromEnvironmentAndProfile) {
  static const struct {
    const char* name;
    unicorn::cloud::Environment env;
    const char* config;
    std::optional<std::string> url;
  } cases[] = {
      {"default", {}, nullptr, "http://169.254.169.254"},
      {"disabled",
       {{"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}},
       nullptr,
       std::nullopt},
      {"disabled, any case", {{"AWS_EC2_METADATA_DISABLED", "TRUE"}}, nullptr, std::nullopt},
      {"not disabled by other values", {{"AWS_EC2_METADATA_DISABLED", "1"}}, nullptr, "http://169.254.169.254"},
      {"variable", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8111/"}}, nullptr, "http://127.0.0.1:8111"},
      {"variable beats profile",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}},
       "[default]\nec2_metadata_service_endpoint = http://127.0.0.1:2\n",
       "http://127.0.0.1:1"},
      {"profile", {}, "[default]\nec2_metadata_service_endpoint = http://[fd00:ec2::254]\n", "http://[fd00:ec2::254]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.config) home.write(".aws/config", c.config);
    const auto file = unicorn::cloud::read_profile_file(home.path(".aws/config"));
    const auto profiles = unicorn::cloud::merge_profile_files(file ? &*file : nullptr, nullptr);
    const auto url = unicorn::cloud::instance_metadata_endpoint(c.env, profiles.profile("default"));
    EXPECT_EQ(url ? std::optional(url->str()) : std::nullopt, c.url);
  }
  try {
    unicorn::cloud::instance_metadata_endpoint({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "169.254.169.254"}}, nullptr);
    ADD_FAILURE() << "accepted an endpoint without a scheme";
  } catch (const unicorn::cloud::CloudConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("AWS_EC2_METADATA_SERVICE_ENDPOINT"), std::string::npos) << e.what();
  }
}

// --- in the chain ----------------------------------------------------------

unicorn::cloud::Environment metadata_env(const FakeImds& fake, unicorn::cloud::Environment more = {}) {
  more["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = fake.url();
  return more;
}

TEST_F(InstanceMetadataTest, LastInTheChainLazyAndCached) {
  FakeImds fake({});
  TempHome home;
  const auto cfg = cloud_test::resolve_offline(metadata_env(fake, {{"AWS_REGION", "us-east-1"}}), home.str());
  const unicorn::cloud::S3Client s3(cfg, unicorn::cloud::CREDENTIALS_TRANSPORT);
  const unicorn::cloud::DynamoDbClient dynamodb(cfg, unicorn::cloud::CREDENTIALS_TRANSPORT);
  EXPECT_EQ(fake.connections(), 0) << "contacted at start-up";
  for (int i = 0; i < 3; ++i) {
    const auto creds = cfg.credentials->get();
    ASSERT_TRUE(creds.ok()) << creds.error();
    EXPECT_EQ(creds->access_key_id, "ASIAIMDS");
    EXPECT_EQ(creds->session_token, SESSION);
  }
  EXPECT_EQ(fake.requests().size(), 3u) << "fetched more than once";
}

TEST_F(InstanceMetadataTest, EarlierSourcesWinAndDisabledIsNeverAsked) {
  FakeImds fake({});
  TempHome home;
  static const struct {
    const char* name;
    unicorn::cloud::Environment env;
    std::string key_or_error;
  } cases[] = {
      {"environment keys", {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "S"}}, "AKENV"},
      {"container endpoint",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/"}},
       "Error when retrieving credentials from container-role: Unsupported host 'creds.example.com': "
       "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or container agent address"},
      {"disabled",
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "Unable to locate credentials (tried: environment, web identity, profile default, container; instance "
       "metadata is disabled by AWS_EC2_METADATA_DISABLED)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cfg = cloud_test::resolve_offline(metadata_env(fake, c.env), home.str());
    const auto got = cfg.credentials->get();
    EXPECT_EQ(got ? got->access_key_id : got.error(), c.key_or_error);
  }
  EXPECT_EQ(fake.connections(), 0);
}

TEST_F(InstanceMetadataTest, ChainErrorNamesWhatWasTried) {
  FakeImds fake({.roles = http_response(404, "Not Found", "")});
  TempHome home;
  const auto cfg = cloud_test::resolve_offline(metadata_env(fake, {{"AWS_PROFILE", "dev"}}), home.str());
  // AWS_PROFILE names a profile that does not exist: that is reported first.
  EXPECT_EQ(cfg.credentials->get().error(), "The config profile (dev) could not be found");
  // The file is written after the first resolution, so the configuration has to be resolved again
  // to see the profile.
  home.write(".aws/config", "[profile dev]\nregion = us-east-1\n");
  const auto dev = cloud_test::resolve_offline(metadata_env(fake, {{"AWS_PROFILE", "dev"}}), home.str());
  EXPECT_EQ(dev.credentials->get().error(),
            "Unable to locate credentials (tried: environment, web identity, profile dev, container, instance "
            "metadata: no IAM role is attached to the instance)");
}

// Enough callers that queueing would show: if each waited for its own lookup of about a second,
// the last would return after about 6 s.
constexpr int CONCURRENT_CALLS = 6;

struct ConcurrentCalls {
  int slow = 0;    // took longer than 1.5 s
  int failed = 0;  // failed with a text starting with the prefix given
};

// `call` (returning an Outcome) from CONCURRENT_CALLS threads at once.
template <class Call>
ConcurrentCalls call_concurrently(Call call, std::string_view error_prefix) {
  std::vector<std::thread> threads;
  std::atomic<int> slow{0}, failed{0};
  for (int i = 0; i < CONCURRENT_CALLS; ++i) {
    // Capturing by reference is sound because all threads are joined before the function returns.
    // The counters are atomic since the threads update them at the same time.
    threads.emplace_back([&] {
      const auto t0 = SteadyClock::now();
      const auto got = call();
      // A shared wait ends after about 1 s and a second one in sequence after about 2 s, so 1.5 s
      // separates the two.
      if (SteadyClock::now() - t0 > 1500ms) ++slow;
      // A success, or an error with a different beginning, is not counted, which leaves the total
      // short of CONCURRENT_CALLS.
      if (!got && got.error().starts_with(error_prefix)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  return {slow.load(), failed.load()};
}

// A silent metadata service costs a request about a second, and the
// callers that come meanwhile share that wait instead of queueing.
TEST_F(InstanceMetadataTest, SilentServiceBoundsEveryCaller) {
  FakeImds fake({.token = SILENT});
  TempHome home;
  const auto cfg = cloud_test::resolve_offline(metadata_env(fake, {{"AWS_REGION", "us-east-1"}}), home.str());
  // The prefix stops after "instance metadata: ", so the exact reason, which contains the fake's
  // URL, is not part of the comparison.
  const auto calls = call_concurrently([&] { return cfg.credentials->get(); },
                                       "Unable to locate credentials (tried: environment, web identity, "
                                       "profile default, container, instance metadata: ");
  EXPECT_EQ(calls.slow, 0);
  EXPECT_EQ(calls.failed, CONCURRENT_CALLS);
  EXPECT_EQ(fake.connections(), 1) << "one fetch at a time";
}

// Credentials that expire soon are fetched again ahead of expiry: the set
// served now is good for 15 minutes and a second or so, so a refresh starts
// after that second and the next set is served once it is in.
TEST_F(InstanceMetadataTest, RefreshedAheadOfExpiry) {
  FakeImds fake({});
  // A whole second, as the answer carries no fraction.
  const auto expiration = std::chrono::floor<std::chrono::seconds>(unicorn::cloud::Clock::now()) + 15min + 2s;
  fake.set_credentials(http_response(200, "OK", credentials_json("ASIAFIRST", iso8601(expiration))));
  TempHome home;
  const auto cfg = cloud_test::resolve_offline(metadata_env(fake, {{"AWS_REGION", "us-east-1"}}), home.str());
  ASSERT_EQ(cfg.credentials->get()->access_key_id, "ASIAFIRST");
  fake.set_credentials(
      http_response(200, "OK", credentials_json("ASIASECOND", iso8601(unicorn::cloud::Clock::now() + 6h))));
  EXPECT_EQ(cfg.credentials->get()->access_key_id, "ASIAFIRST");  // still outside the refresh window
  EXPECT_EQ(fake.requests().size(), 3u);
  std::this_thread::sleep_until(expiration - 15min + 20ms);
  const auto deadline = SteadyClock::now() + 2s;
  std::string key;
  while ((key = cfg.credentials->get()->access_key_id) != "ASIASECOND" && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(key, "ASIASECOND");
  EXPECT_EQ(fake.requests().size(), 6u) << "one refresh: token, role, credentials";
}

TEST_F(InstanceMetadataTest, RegionOnFirstNeedKeptOnceFound) {
  FakeImds fake({.region = http_response(404, "Not Found", "")});
  TempHome home;
  const auto cfg = cloud_test::resolve_offline(
      metadata_env(fake, {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "S"}}), home.str());
  EXPECT_FALSE(cfg.region.has_value());
  const unicorn::cloud::S3Client s3_client(cfg, unicorn::cloud::CREDENTIALS_TRANSPORT);
  const unicorn::cloud::DynamoDbClient dynamodb(cfg, unicorn::cloud::CREDENTIALS_TRANSPORT);
  const unicorn::cloud::ServiceEndpointResolver s3(cfg, "s3");  // what S3Client::put_object resolves
  EXPECT_EQ(fake.connections(), 0) << "contacted at start-up";

  // A failed lookup is reported and tried again by the next request.
  const auto failed = cloud_test::s3_bucket_url(s3, cfg, "my-bucket");
  EXPECT_EQ(failed ? failed->str() : failed.error(),
            "You must specify a region. Set AWS_REGION, or region in [default] of ~/.aws/config (AWS_CONFIG_FILE). "
            "(tried: AWS_REGION, AWS_DEFAULT_REGION, profile default, instance metadata: "
            "the region request failed: HTTP 404 Not Found)");
  fake.set_region(http_response(200, "OK", "eu-central-1"));
  for (int i = 0; i < 3; ++i) {
    const auto url = cloud_test::s3_bucket_url(s3, cfg, "my-bucket");
    EXPECT_EQ(url ? url->str() : url.error(), "https://my-bucket.s3.eu-central-1.amazonaws.com");
    EXPECT_EQ(s3.get().value()->signing_region, "eu-central-1");
  }
  const auto ep = cfg.endpoint("dynamodb");
  EXPECT_EQ(ep ? ep->url.str() : ep.error(), "https://dynamodb.eu-central-1.amazonaws.com");
  EXPECT_EQ(fake.requests().size(), 4u) << "looked up again after it was found";
}

// The same for the region: the callers that come while a lookup of a
// silent service runs share it, none waits for another's turn first (they
// failed at 1, 2, ... 6 s, each with a lookup of its own).
TEST_F(InstanceMetadataTest, SilentServiceBoundsEveryRegionCaller) {
  FakeImds fake({.token = SILENT});
  TempHome home;
  const auto cfg = cloud_test::resolve_offline(
      metadata_env(fake, {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "S"}}), home.str());
  const unicorn::cloud::ServiceEndpointResolver s3(cfg, "s3");
  const auto calls = call_concurrently([&] { return cloud_test::s3_bucket_url(s3, cfg, "my-bucket"); },
                                       "You must specify a region.");
  EXPECT_EQ(calls.slow, 0);
  EXPECT_EQ(calls.failed, CONCURRENT_CALLS);
  EXPECT_EQ(fake.connections(), 1) << "one lookup at a time";
}

// A caller that comes while a lookup overruns (an answer that trickles in)
// fails at its own bound from the start of its get(); the lookup goes on,
// and what it finds serves its own caller and the callers after it.
TEST(MetadataRegion, AWaiterGivesUpAtItsBoundAndTheLookupGoesOn) {
  std::atomic<bool> in_lookup{false}, release{false}, waiter_done{false};
  std::atomic<int> lookups{0};
  unicorn::cloud::MetadataRegion region(
      [&]() -> unicorn::cloud::Outcome<std::string> {
        ++lookups;
        in_lookup = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return std::string("eu-north-1");
      },
      100ms);
  std::thread looker([&] {
    const auto got = region.get();
    EXPECT_EQ(got ? got.value() : got.error(), "eu-north-1");
  });
  // Lets the lookup end once the waiter is done, or after 10 s when the
  // waiter waits for it with no bound.
  std::thread releaser([&] {
    for (auto end = SteadyClock::now() + 10s; !waiter_done && SteadyClock::now() < end;)
      std::this_thread::sleep_for(1ms);
    release = true;
  });
  while (!in_lookup) std::this_thread::sleep_for(1ms);
  const auto t0 = SteadyClock::now();
  const auto got = region.get();
  const auto took = SteadyClock::now() - t0;
  waiter_done = true;
  EXPECT_EQ(got ? got.value() : got.error(), "no answer within 100 ms");
  EXPECT_GE(took, 90ms);
  releaser.join();
  looker.join();
  const auto later = region.get();
  EXPECT_EQ(later ? later.value() : later.error(), "eu-north-1");
  EXPECT_EQ(lookups, 1);
}

TEST_F(InstanceMetadataTest, ConfiguredRegionIsNeverLookedUp) {
  FakeImds fake({});
  TempHome home;
  home.write(".aws/config", "[default]\nregion = sa-east-1\n");
  const auto cfg = cloud_test::resolve_offline(metadata_env(fake), home.str());
  EXPECT_EQ(cfg.metadata_region, nullptr);
  const unicorn::cloud::ServiceEndpointResolver s3(cfg, "s3");
  EXPECT_EQ(cloud_test::s3_bucket_url(s3, cfg, "b1b")->str(), "https://b1b.s3.sa-east-1.amazonaws.com");
  EXPECT_EQ(fake.connections(), 0);
}

}  // namespace
