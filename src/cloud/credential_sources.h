#pragma once
// Fetchers for temporary credentials: an external process
// (credential_process), a container credentials endpoint, and STS
// AssumeRoleWithWebIdentity. Each is wrapped in a
// RefreshingCredentialsProvider by the chain, so nothing runs before the
// first request and results are cached until shortly before they expire.
// The functions are safe to call from any thread; the provider calls each
// fetcher from one thread at a time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/credentials.h"
#include "cloud/outcome.h"
#include "cloud/transport.h"
#include "cloud/url.h"

namespace boost::json {
class object;
}

namespace unicorn::cloud {

// The string member `key` of a JSON answer (credentials, instance metadata);
// nullopt when it is missing or not a string.
std::optional<std::string> json_string(const boost::json::object& o, const char* key);

// "2024-05-01T12:00:00Z", with optional fraction and a Z or ±HH:MM offset
// (none: UTC); fixed-width fields, each in range. Times before 1970 read as
// 1970-01-01 and times after 2200 as 2200-01-01 (already expired, never
// expires), so that the clock can hold them.
std::optional<Clock::time_point> parse_iso8601(std::string_view text);

// Splits a command line the way a POSIX shell splits words: blanks
// separate, single quotes are literal, double quotes allow \" \\ \$ \`,
// a backslash outside quotes escapes the next character. No expansion.
// nullopt on an unterminated quote.
std::optional<std::vector<std::string>> split_command_line(std::string_view command);

// How long a credentials process may run, and how long its output is still
// read after it has exited (a child it left behind may hold its stdout open).
inline constexpr std::chrono::milliseconds PROCESS_DEADLINE{5000};
inline constexpr std::chrono::milliseconds PROCESS_EXIT_GRACE{200};

// Runs `command` (split as above, no shell) in a process group of its own
// and reads credentials from its stdout: {"Version": 1, "AccessKeyId",
// "SecretAccessKey", "SessionToken"?, "Expiration"?}. A non-zero exit is an
// error carrying its stderr. Its exit ends the read (what it printed up to
// `PROCESS_EXIT_GRACE` later counts), whatever it left running; a process
// still running at `deadline` from its start has its group killed and
// reaped, and the fetch fails. So the call returns within `deadline` plus
// the time the killed process takes to die.
[[nodiscard]] Outcome<Credentials> fetch_process_credentials(const std::string& command,
                                                             std::chrono::milliseconds deadline = PROCESS_DEADLINE);

// Where container credentials come from, decided at start-up.
struct ContainerEndpoint {
  std::string url;
  std::string token_file;  // re-read at every fetch; wins over `token`
  std::string token;
};

// nullopt when neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor
// AWS_CONTAINER_CREDENTIALS_FULL_URI is given; an error text when the full
// URI is neither https nor a loopback or the container agent's address.
[[nodiscard]] std::optional<Outcome<ContainerEndpoint>> container_endpoint(std::optional<std::string> relative_uri,
                                                                           std::optional<std::string> full_uri,
                                                                           std::optional<std::string> token_file,
                                                                           std::optional<std::string> token);

[[nodiscard]] Outcome<Credentials> fetch_container_credentials(const ContainerEndpoint& endpoint,
                                                               const HttpTransport& transport);

struct WebIdentity {
  std::string token_file;  // re-read at every fetch
  std::string role_arn;
  std::string session_name;
  Url sts_endpoint;
};

// POSTs AssumeRoleWithWebIdentity (unsigned) to the STS endpoint.
[[nodiscard]] Outcome<Credentials> fetch_web_identity_credentials(const WebIdentity& identity,
                                                                  const HttpTransport& transport);

// Time-outs for fetching credentials: 1 s to connect, 1 s between bytes,
// one attempt, 3 s for the whole call.
inline constexpr TransportConfig CREDENTIALS_TRANSPORT{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                                       1, std::chrono::milliseconds(3000)};

}  // namespace unicorn::cloud
