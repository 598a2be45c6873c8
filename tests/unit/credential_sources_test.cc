// The temporary-credential sources: credential_process, the container
// endpoint and STS web identity, each against a real process or a loopback
// server, and their places in the chain.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <curl/curl.h>

#include <csignal>

#include <filesystem>
#include <mutex>
#include <thread>

#include "cloud/config.h"
#include "cloud/credential_sources.h"
#include "cloud_test_support.h"
#include "loopback_server.h"

namespace {

using namespace std::chrono_literals;
using cloud_test::LoopbackConnection;
using cloud_test::LoopbackServer;
using cloud_test::TempHome;
using unicorn::cloud::Outcome;

// Tests that drive an HttpTransport themselves use this fixture, so libcurl's global state is set
// up once, before the first of them starts a server or a transfer. gtest runs SetUpTestSuite for
// this suite alone; the plain TEST cases, which belong to other suites, do not get it from here.
class CredentialSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST(CredentialSourceParsing, Iso8601) {
  const auto base = unicorn::cloud::Clock::from_time_t(1714564800);  // 2024-05-01T12:00:00Z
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
      // Fields out of range are refused, not rolled over into another date.
      {"2024-13-45T25:61:00Z", std::nullopt},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T14:00:00+24:00", std::nullopt},
      // Fixed widths: no signs, blanks or short fields.
      {" 2024-5-1T1:2:3Z", std::nullopt},
      {"+2024-05-01T12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      // Beyond what the clock holds: the nearer end of 1970-2200.
      {"1600-01-01T00:00:00Z", -1714564800s},
      {"9999-12-31T23:59:59Z", 7258118400s - 1714564800s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = unicorn::cloud::parse_iso8601(c.text);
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
    EXPECT_EQ(unicorn::cloud::split_command_line(c.command), c.words);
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
    const auto got = unicorn::cloud::fetch_process_credentials(c.command);
    EXPECT_EQ(got ? got->access_key_id : got.error(), c.key_or_error);
    if (got) {
      EXPECT_EQ(got->expiration.has_value(), c.expires);
    }
  }
}

TEST(CredentialSourceProcess, ChattyProcessIsBounded) {
  const auto err =
      unicorn::cloud::fetch_process_credentials("/bin/sh -c 'head -c 4194304 /dev/zero | tr \"\\\\0\" e >&2; exit 1'");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().starts_with("Error when retrieving credentials from custom-process: eeee")) << err.error();
  EXPECT_LT(err.error().size(), 1200u);
  EXPECT_NE(err.error().find(" ... (cut: "), std::string::npos) << err.error();
  const auto out = unicorn::cloud::fetch_process_credentials(
      "/bin/sh -c 'head -c 2097152 /dev/zero | tr \"\\\\0\" \" \"; "
      "echo {}'");
  EXPECT_EQ(out.error(),
            "Error when retrieving credentials from custom-process: its output is larger than 1048576 bytes");
}

// The process's exit ends the read even when something it started holds its
// stdout open; one that does not exit is killed with its whole process group
// at the deadline. Each command writes its own pid (its group's id) first.
TEST(CredentialSourceProcess, ItsExitOrTheDeadlineEndsTheRead) {
  TempHome home;
  const std::string pid_file = home.path("pid");
  const std::string creds = R"(echo '{\"Version\": 1, \"AccessKeyId\": \"AKBG\", \"SecretAccessKey\": \"S\"}')";
  static const struct {
    const char* name;
    const char* script;  // after "echo $$ > PID;"
    const char* key_or_error;
    bool group_left;  // what it started in the background is left running
  } cases[] = {
      {"prints, exits, leaves a child holding stdout", "sleep 60 & CREDS", "AKBG", true},
      {"prints, exits, leaves a child holding stderr", "sleep 60 >/dev/null 2>&2 & CREDS", "AKBG", true},
      {"hangs", "exec sleep 60",
       "Error when retrieving credentials from custom-process: it did not exit within 700 ms; its process group was "
       "killed",
       false},
      {"hangs with its pipes closed", "exec sleep 60 >/dev/null 2>&1",
       "Error when retrieving credentials from custom-process: it did not exit within 700 ms; its process group was "
       "killed",
       false},
      {"prints, then hangs with a child", "CREDS; sleep 60 & wait",
       "Error when retrieving credentials from custom-process: it did not exit within 700 ms; its process group was "
       "killed",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = c.script;
    if (const auto at = script.find("CREDS"); at != std::string::npos) script.replace(at, 5, creds);
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = unicorn::cloud::fetch_process_credentials(
        "/bin/sh -c \"echo \\$\\$ > " + pid_file + "; " + script + "\"", 700ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got ? got->access_key_id : got.error(), c.key_or_error);
    // Far below the 60 s its background child would hold the pipes.
    EXPECT_LT(took, 5s);
    if (!c.group_left) {
      EXPECT_GE(took, 700ms);
    }
    const pid_t group = std::stoi(cloud_test::read_text(pid_file));
    // A killed member lingers as a zombie until its new parent reaps it.
    const auto gone_by = std::chrono::steady_clock::now() + 2s;
    while (!c.group_left && ::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < gone_by)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::kill(-group, 0) == 0, c.group_left);
    ::kill(-group, SIGKILL);
  }
}

// With SIGCHLD ignored the kernel reaps the child itself and waitpid fails:
// the exit status is unknown, so even a well-formed answer is not taken.
TEST(CredentialSourceProcess, AnEndThatCannotBeLearnedIsAFailure) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  const auto got = unicorn::cloud::fetch_process_credentials(
      R"(/bin/echo '{"Version": 1, "AccessKeyId": "AKP", "SecretAccessKey": "SKP"}')");
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(got ? got->access_key_id : got.error(),
            "Error when retrieving credentials from custom-process: cannot learn how it ended: No child processes");
}

TEST(CredentialSourceProcess, ChainRunsItLazilyFromTheProfile) {
  TempHome home;
  // The command creates this file as its first step, so its existence tells whether the process
  // has run, whatever became of its output.
  const std::string marker = home.path("ran");
  // The JSON passes through two parsers. The single quotes keep the script as one word when the
  // line is split, and inside it sh removes the backslashes before the inner double quotes, so
  // echo prints plain JSON.
  home.write(".aws/config", "[default]\ncredential_process = /bin/sh -c 'touch " + marker +
                                "; echo \"{\\\"Version\\\": 1, \\\"AccessKeyId\\\": \\\"AKPROC\\\", "
                                "\\\"SecretAccessKey\\\": \\\"S\\\"}\"'\n");
  const auto cfg = cloud_test::resolve_offline({}, home.str());
  // Resolving the configuration must only note the command. The get() below is what starts it, and
  // the same marker is checked again afterwards to show that the first check was looking at the
  // right path.
  EXPECT_FALSE(std::filesystem::exists(marker)) << "ran at start-up";
  const auto creds = cfg.credentials->get();
  ASSERT_TRUE(creds.ok()) << creds.error();
  EXPECT_EQ(creds->access_key_id, "AKPROC");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A credential_process that takes longer than the bound costs a request
// the bound, not the process's time; what it prints serves the next ones.
TEST(CredentialSourceProcess, SlowProcessBoundsTheWait) {
  TempHome home;
  home.write(".aws/config",
             "[default]\ncredential_process = /bin/sh -c 'sleep 1.3; echo \"{\\\"Version\\\": 1, "
             "\\\"AccessKeyId\\\": \\\"AKSLOW\\\", \\\"SecretAccessKey\\\": \\\"S\\\"}\"'\n");
  const auto cfg = cloud_test::resolve_offline({}, home.str());
  const auto t0 = std::chrono::steady_clock::now();
  const auto first = cfg.credentials->get();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(first ? first->access_key_id : first.error(),
            "Error when retrieving credentials from custom-process: no answer within 1 s");
  EXPECT_LT(took, 1200ms);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  Outcome<unicorn::cloud::Credentials> later = unicorn::cloud::error_text("");
  while (!(later = cfg.credentials->get()) && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(later ? later->access_key_id : later.error(), "AKSLOW");
}

std::string container_json(const std::string& key) {
  // The key is pasted in unescaped, so it must not contain a quote or a backslash. This format
  // calls the session token "Token", where credential_process says "SessionToken"; the far-off
  // Expiration keeps the set valid while the tests run.
  return R"({"AccessKeyId": ")" + key +
         R"(", "SecretAccessKey": "S", "Token": "TOKEN", "Expiration": "2099-01-01T00:00:00Z"})";
}

TEST_F(CredentialSources, ContainerEndpoint) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", container_json("AKC"))));
  TempHome home;
  const std::string token_file = home.write("token", "first-token\n");
  const auto ep = unicorn::cloud::container_endpoint(std::nullopt, server.url() + "/v2/credentials", token_file,
                                                     "ignored");
  ASSERT_TRUE(ep && ep->ok());
  const unicorn::cloud::HttpTransport transport(unicorn::cloud::CREDENTIALS_TRANSPORT, "");
  auto creds = unicorn::cloud::fetch_container_credentials(ep->value(), transport);
  ASSERT_TRUE(creds.ok()) << creds.error();
  EXPECT_EQ(creds->access_key_id, "AKC");
  EXPECT_EQ(creds->session_token, "TOKEN");
  EXPECT_TRUE(creds->expiration.has_value());
  home.write("token", "second-token");  // re-read at every fetch
  ASSERT_TRUE(unicorn::cloud::fetch_container_credentials(ep->value(), transport).ok());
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
    const auto ep = unicorn::cloud::container_endpoint(c.relative, c.full, std::nullopt, std::nullopt);
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ(*ep ? (*ep)->url : ep->error(), c.url_or_error);
  }
  EXPECT_FALSE(unicorn::cloud::container_endpoint(std::nullopt, std::nullopt, std::nullopt, std::nullopt).has_value());
}

// The fake refuses a request whose Authorization is not the token it
// expects, as the container agent does.
LoopbackServer::Handler container_agent(std::string expected_token, std::string answer) {
  // The strings are captured by copy because the handler runs long after this function has
  // returned and its parameters are gone.
  return [expected_token, answer](LoopbackConnection& c) {
    // Several requests may arrive on one connection, so the handler keeps answering until there is
    // no further request to read.
    while (auto req = c.read_request()) {
      // A marker rather than a response: the request is read and the connection held open without
      // a reply, which leaves the client to run into its own read time-out.
      if (answer == "<silent>") {
        c.hold_open();
        return;
      }
      // header() gives an optional, so a request without an Authorization header compares unequal
      // to the expected token and gets the 401 as well.
      c.write(req->header("Authorization") == expected_token
                  ? answer
                  : cloud_test::http_response(401, "Unauthorized", R"({"message": "bad token"})"));
    }
  };
}

TEST_F(CredentialSources, ContainerAnswers) {
  static const struct {
    const char* name;
    std::optional<std::string> token_file_text;  // nullopt: no token file
    std::string token;                           // AWS_CONTAINER_AUTHORIZATION_TOKEN
    std::string answer;
    std::string key_or_error;
  } cases[] = {
      {"token from the file", "agent-token\n", "", cloud_test::http_response(200, "OK", container_json("AKC")), "AKC"},
      {"token from the variable", std::nullopt, "agent-token",
       cloud_test::http_response(200, "OK", container_json("AKC")), "AKC"},
      {"the file beats the variable", "agent-token", "stale-token",
       cloud_test::http_response(200, "OK", container_json("AKC")), "AKC"},
      {"wrong token refused", "other-token", "", cloud_test::http_response(200, "OK", container_json("AKC")),
       "Error when retrieving credentials from container-role: HTTP 401 Unauthorized"},
      {"line break inside the file's token", "agent-token\r\nX-Injected: 1\n", "",
       cloud_test::http_response(200, "OK", container_json("AKC")),
       "Error when retrieving credentials from container-role: the authorization token contains a line break"},
      {"line break in the variable", std::nullopt, "agent-token\nX-Injected: 1",
       cloud_test::http_response(200, "OK", container_json("AKC")),
       "Error when retrieving credentials from container-role: the authorization token contains a line break"},
      {"not JSON", "agent-token", "", cloud_test::http_response(200, "OK", "<html>no</html>"),
       "Error when retrieving credentials from container-role: the answer is not a JSON object"},
      {"missing secret", "agent-token", "",
       cloud_test::http_response(200, "OK", R"({"AccessKeyId": "AKC", "Token": "T"})"),
       "Error when retrieving credentials from container-role: Missing required key in response: 'SecretAccessKey'"},
      {"bad Expiration", "agent-token", "",
       cloud_test::http_response(
           200, "OK", R"({"AccessKeyId": "AKC", "SecretAccessKey": "S", "Token": "T", "Expiration": "later"})"),
       "Error when retrieving credentials from container-role: its Expiration is not an ISO 8601 time"},
      {"server error", "agent-token", "", cloud_test::http_response(500, "Internal Server Error", ""),
       "Error when retrieving credentials from container-role: HTTP 500 Internal Server Error"},
  };
  const unicorn::cloud::HttpTransport transport(unicorn::cloud::CREDENTIALS_TRANSPORT, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(container_agent("agent-token", c.answer));
    TempHome home;
    std::optional<std::string> file;
    if (c.token_file_text) file = home.write("token", *c.token_file_text);
    const auto ep = unicorn::cloud::container_endpoint(std::nullopt, server.url() + "/v2/credentials", file,
                                                       c.token.empty() ? std::nullopt : std::optional(c.token));
    ASSERT_TRUE(ep && ep->ok());
    const auto got = unicorn::cloud::fetch_container_credentials(ep->value(), transport);
    EXPECT_EQ(got ? got->access_key_id : got.error(), c.key_or_error);
    if (!got) {
      EXPECT_EQ(got.error().find("agent-token"), std::string::npos) << "the token is in the error";
    }
  }
}

TEST_F(CredentialSources, ContainerFaults) {
  const unicorn::cloud::HttpTransport transport(unicorn::cloud::CREDENTIALS_TRANSPORT, "");
  TempHome home;
  const auto missing = unicorn::cloud::fetch_container_credentials({"http://127.0.0.1:1/c", home.path("nope"), ""},
                                                                   transport);
  EXPECT_EQ(missing.error(), "Error when retrieving credentials from container-role: cannot read " + home.path("nope") +
                                 ": No such file or directory");
  // Only a regular file is read: a FIFO is never waited on, a device never read.
  ASSERT_EQ(mkfifo(home.path("fifo").c_str(), 0600), 0);
  for (const auto& [path, kind] :
       {std::pair<std::string, std::string>{home.path("fifo"), "a FIFO"}, {"/dev/zero", "a character device"}}) {
    const auto refused = unicorn::cloud::fetch_container_credentials({"http://127.0.0.1:1/c", path, ""}, transport);
    EXPECT_EQ(refused.error(), "Error when retrieving credentials from container-role: cannot read " + path +
                                   ": it is " + kind + ", not a regular file");
  }
  LoopbackServer silent(container_agent("t", "<silent>"));
  const auto t0 = std::chrono::steady_clock::now();
  const auto timed_out = unicorn::cloud::fetch_container_credentials({silent.url() + "/c", "", "t"}, transport);
  EXPECT_EQ(timed_out.error(),
            "Error when retrieving credentials from container-role: Read timeout on endpoint "
            "URL: \"" +
                silent.url() + "/c\"");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  LoopbackServer huge(container_agent("t", cloud_test::http_response(200, "OK", std::string(2u << 20, ' ') + "{}")));
  const auto refused = unicorn::cloud::fetch_container_credentials({huge.url() + "/c", "", "t"}, transport);
  EXPECT_EQ(refused.error(), "Error when retrieving credentials from container-role: Response from endpoint URL \"" +
                                 huge.url() + "/c\" refused: response body larger than 1048576 bytes");
}

// SessionToken comes first and AccessKeyId last, so a reader that relied on position would mix
// them up. The &amp; checks that entities are decoded: the token must come out as ST&1.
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
  const unicorn::cloud::Environment env{{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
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

// A fake STS that checks what it gets: the action, the role and the token
// the test expects (the token file as it is now), refusing anything else
// as STS does.
struct FakeSts {
  std::mutex mu;
  std::string expected_token;  // guarded by mu
  std::string answer;          // guarded by mu

  LoopbackServer::Handler handler() {
    return [this](LoopbackConnection& c) {
      while (auto req = c.read_request()) {
        std::string token, reply;
        {
          std::lock_guard l(mu);
          token = expected_token;
          reply = answer;
        }
        if (reply == "<silent>") {
          c.hold_open();
          return;
        }
        const bool ok =
            req->method == "POST" &&
            req->body.starts_with("Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr&") &&
            req->body.ends_with("&WebIdentityToken=" + unicorn::cloud::uri_encode(token, false));
        c.write(ok ? reply
                   : cloud_test::http_response(
                         400, "Bad Request",
                         "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>The "
                         "ID Token provided is not a valid JWT.</Message></Error></ErrorResponse>"));
      }
    };
  }
};

std::string sts_credentials(const std::string& inner) {
  // The inner text goes in unchanged, which lets a caller leave out or spoil single elements while
  // the status stays 200 and the envelope intact.
  return cloud_test::http_response(200, "OK",
                                   "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>" + inner +
                                       "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>");
}

TEST_F(CredentialSources, WebIdentityAnswers) {
  static const struct {
    const char* name;
    std::string token_file_text;
    std::string answer;
    std::string key_or_error;
  } cases[] = {
      {"regular", "eyJ.jwt", cloud_test::http_response(200, "OK", STS_ANSWER), "ASIAWEB"},
      {"token file with a final line break", "eyJ.jwt\n", cloud_test::http_response(200, "OK", STS_ANSWER), "ASIAWEB"},
      {"token refused", "eyJ.other", cloud_test::http_response(200, "OK", STS_ANSWER),
       "Error when retrieving credentials from assume-role-with-web-identity: An error occurred "
       "(InvalidIdentityToken) when calling the AssumeRoleWithWebIdentity operation: The ID Token provided is not a "
       "valid JWT."},
      {"access denied", "eyJ.jwt",
       cloud_test::http_response(
           403, "Forbidden",
           "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>Not "
           "authorized to perform sts:AssumeRoleWithWebIdentity</Message></Error></ErrorResponse>"),
       "Error when retrieving credentials from assume-role-with-web-identity: An error occurred (AccessDenied) "
       "when calling the AssumeRoleWithWebIdentity operation: Not authorized to perform "
       "sts:AssumeRoleWithWebIdentity"},
      {"server error without a body", "eyJ.jwt", cloud_test::http_response(500, "Internal Server Error", ""),
       "Error when retrieving credentials from assume-role-with-web-identity: An error occurred (500) when calling "
       "the AssumeRoleWithWebIdentity operation: Internal Server Error"},
      {"no Credentials element", "eyJ.jwt", sts_credentials("<Audience>x</Audience>"),
       "Error when retrieving credentials from assume-role-with-web-identity: the answer holds no credentials"},
      {"no SessionToken", "eyJ.jwt",
       sts_credentials("<Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
                       "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"),
       "Error when retrieving credentials from assume-role-with-web-identity: the answer has no SessionToken"},
      {"bad Expiration", "eyJ.jwt",
       sts_credentials("<Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
                       "<SessionToken>T</SessionToken><Expiration>never</Expiration></Credentials>"),
       "Error when retrieving credentials from assume-role-with-web-identity: its Expiration is not an ISO 8601 "
       "time"},
  };
  const unicorn::cloud::HttpTransport transport(unicorn::cloud::CREDENTIALS_TRANSPORT, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSts sts;
    sts.expected_token = "eyJ.jwt";
    sts.answer = c.answer;
    LoopbackServer server(sts.handler());
    TempHome home;
    const auto got = unicorn::cloud::fetch_web_identity_credentials(
        {home.write("token", c.token_file_text), "arn:aws:iam::1:role/r", "s",
         *unicorn::cloud::parse_endpoint_url(server.url())},
        transport);
    EXPECT_EQ(got ? got->access_key_id : got.error(), c.key_or_error);
    if (!got) {
      EXPECT_EQ(got.error().find("eyJ"), std::string::npos) << "the token is in the error";
    }
  }
}

TEST_F(CredentialSources, WebIdentityFaults) {
  TempHome home;
  const unicorn::cloud::HttpTransport transport(unicorn::cloud::CREDENTIALS_TRANSPORT, "");
  FakeSts sts;
  sts.answer = "<silent>";
  LoopbackServer server(sts.handler());
  const unicorn::cloud::Url url = *unicorn::cloud::parse_endpoint_url(server.url());
  const auto no_file = unicorn::cloud::fetch_web_identity_credentials(
      {home.path("missing"), "arn:aws:iam::1:role/r", "s", url}, transport);
  EXPECT_EQ(no_file.error(), "Error when retrieving credentials from assume-role-with-web-identity: cannot read " +
                                 home.path("missing") + ": No such file or directory");
  const auto t0 = std::chrono::steady_clock::now();
  const auto timed_out = unicorn::cloud::fetch_web_identity_credentials(
      {home.write("token", "t"), "arn:aws:iam::1:role/r", "s", url}, transport);
  EXPECT_EQ(timed_out.error(),
            "Error when retrieving credentials from assume-role-with-web-identity: Read timeout "
            "on endpoint URL: \"" +
                server.url() + "/\"");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  {
    std::lock_guard l(sts.mu);
    sts.expected_token = "web-identity-token-1";
    sts.answer = cloud_test::http_response(400, "Bad Request",
                                           "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>" +
                                               std::string(1000, 'm') + " web-identity-token-1 " +
                                               std::string(8000, 'm') + "</Message></Error></ErrorResponse>");
  }
  const auto cut = unicorn::cloud::fetch_web_identity_credentials(
      {home.write("token", "web-identity-token-1"), "arn:aws:iam::1:role/r", "s", url}, transport);
  ASSERT_FALSE(cut.ok());
  EXPECT_LT(cut.error().size(), 1200u) << "the error text is bounded";
  EXPECT_NE(cut.error().find(" ... (cut: 91"), std::string::npos) << cut.error();
  EXPECT_EQ(cut.error().find("web-identity-token"), std::string::npos) << "masked before the cut";
}

// The token file is read again for every fetch: a rotated token is the one
// sent at the next refresh (here forced by credentials that expire at once).
TEST_F(CredentialSources, WebIdentityRereadsTheTokenFile) {
  FakeSts sts;
  sts.expected_token = "first.jwt";
  sts.answer = sts_credentials(
      "<Credentials><AccessKeyId>ASIAWEB</AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T"
      "</SessionToken><Expiration>2001-01-01T00:00:00Z</Expiration></Credentials>");
  LoopbackServer server(sts.handler());
  TempHome home;
  const std::string token_file = home.write("token", "first.jwt");
  const unicorn::cloud::HttpTransport transport(unicorn::cloud::CREDENTIALS_TRANSPORT, "");
  const unicorn::cloud::WebIdentity identity{token_file, "arn:aws:iam::1:role/r", "s",
                                             *unicorn::cloud::parse_endpoint_url(server.url())};
  ASSERT_TRUE(unicorn::cloud::fetch_web_identity_credentials(identity, transport).ok());
  home.write("token", "second.jwt");
  {
    std::lock_guard l(sts.mu);
    sts.expected_token = "second.jwt";
  }
  const auto again = unicorn::cloud::fetch_web_identity_credentials(identity, transport);
  EXPECT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(server.requests().size(), 2u);
}

// Which configured source wins, without fetching anything remote.
TEST(CredentialChain, Order) {
  static const struct {
    const char* name;
    unicorn::cloud::Environment env;
    const char* config;
    const char* credentials;
    const char* key_or_error;
  } cases[] = {
      {"environment beats web identity and the profile",
       {{"AWS_ACCESS_KEY_ID", "AKENV"},
        {"AWS_SECRET_ACCESS_KEY", "S"},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", "/nope"},
        {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}},
       "[default]\ncredential_process = /bin/false\n",
       nullptr,
       "AKENV"},
      {"web identity beats static keys (and reports its own failure)",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent/token"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}},
       nullptr,
       "[default]\naws_access_key_id = AKSTATIC\naws_secret_access_key = S\n",
       "Error when retrieving credentials from assume-role-with-web-identity: cannot read /nonexistent/token: No such "
       "file or directory"},
      {"web identity needs both the token file and the role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent/token"}},
       nullptr,
       "[default]\naws_access_key_id = AKSTATIC\naws_secret_access_key = S\n",
       "AKSTATIC"},
      {"static keys beat credential_process",
       {},
       "[default]\ncredential_process = /bin/false\n",
       "[default]\naws_access_key_id = AKSTATIC\naws_secret_access_key = S\n",
       "AKSTATIC"},
      {"credential_process beats the container endpoint",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/"}},
       "[default]\ncredential_process = /bin/sh -c 'echo nope >&2; exit 1'\n",
       nullptr,
       "Error when retrieving credentials from custom-process: nope"},
      {"container endpoint last",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/"}},
       nullptr,
       nullptr,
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
