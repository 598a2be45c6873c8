#include "cloud/credential_sources.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

#include "cloud/call_secrets.h"
#include "cloud/errors.h"
#include "cloud/text.h"
#include "util/file_io.h"
#include "util/log_text.h"
#include "util/redaction.h"

namespace unicorn::cloud {
namespace {

// 1,048,576 bytes: the cap on each output stream kept from a child, and also the limit passed when
// reading a token file.
constexpr std::size_t MAX_PROCESS_OUTPUT = 1u << 20;

[[nodiscard]] ErrorText retrieval_error(std::string_view provider, std::string_view detail) {
  return error_text("Error when retrieving credentials from " + std::string(provider) + ": " + std::string(detail));
}

// The JSON credentials documents of credential_process and the container
// endpoint differ only in the token's key.
[[nodiscard]] Outcome<Credentials> credentials_from_json(std::string_view provider, std::string_view text,
                                                         const char* token_key) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return retrieval_error(provider, "the answer is not a JSON object");
  const boost::json::object& o = doc.get_object();
  Credentials c;
  for (auto [key, field] :
       {std::pair{"AccessKeyId", &c.access_key_id}, std::pair{"SecretAccessKey", &c.secret_access_key}}) {
    auto v = json_string(o, key);
    if (!v || v->empty())
      return retrieval_error(provider, std::string("Missing required key in response: '") + key + "'");
    *field = *v;
  }
  c.session_token = json_string(o, token_key).value_or("");
  if (auto exp = json_string(o, "Expiration")) {
    c.expiration = parse_iso8601(*exp);
    if (!c.expiration) return retrieval_error(provider, "its Expiration is not an ISO 8601 time");
  }
  return c;
}

// Reads a token file whole, without its trailing line break: a regular
// file of at most MAX_PROCESS_OUTPUT bytes (a FIFO would hold the refresh).
[[nodiscard]] Outcome<std::string> read_token_file(const std::string& path) {
  std::string data;
  if (const FileFault fault = read_regular_file(path, data, MAX_PROCESS_OUTPUT))
    return error_text("cannot read " + path + ": " + fault.text);
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  return data;
}

// The hosts that container_endpoint accepts over plain http: loopback, and the fixed link-local
// addresses of the ECS and EKS agents. IPv6 hosts are compared in their bracketed form.
bool is_allowed_container_host(const Url& url) {
  const std::string& h = url.host;
  if (h == "localhost" || h == "[::1]" || h == "169.254.170.2" || h == "169.254.170.23" || h == "[fd00:ec2::23]") {
    return true;
  }
  // The prefix alone would also match a DNS name such as 127.example.com, hence the second test.
  return h.starts_with("127.") && url.host_is_ip();
}

}  // namespace

// A missing key and a value of another type both give nullopt. The result is a copy, so it may
// outlive the document.
std::optional<std::string> json_string(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Reads left to right with one cursor, `at`, that both lambdas advance, and returns the time in
// UTC. For example, 2024-05-01T12:00:00+05:30 gives 06:30:00 UTC on that day.
std::optional<Clock::time_point> parse_iso8601(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  // Needs exactly `width` digits. A failure may leave the cursor part way through the field, which
  // is harmless because the callers then give up on the whole text.
  const auto number = [&](std::size_t width, int& value) {
    if (text.size() < at + width) return false;
    value = 0;
    for (const std::size_t end = at + width; at < end; ++at) {
      if (text[at] < '0' || text[at] > '9') return false;
      value = value * 10 + (text[at] - '0');
    }
    return true;
  };
  // Moves the cursor only on a match, so it can also probe for optional parts such as the fraction
  // or either sign.
  const auto literal = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  // Fixed widths and ranges: no sign, blank or short field is a number here
  // (as sscanf's %d would take them), and 2024-13-45T25:61 is refused, not
  // rolled over into another date (as timegm would).
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!(number(4, y) && literal('-') && number(2, mo) && literal('-') && number(2, d) && literal('T') && number(2, h) &&
        literal(':') && number(2, mi) && literal(':') && number(2, sec))) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 2024-02-30. Second 60 is let through for leap seconds and carries
  // over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // A fraction needs at least one digit and is then dropped, so 12.999 counts as 12 seconds.
  if (literal('.')) {
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return std::nullopt;
  }
  // This view stays put while the cursor moves on, so the size test of 6 below covers the whole
  // suffix and refuses trailing text. No zone at all is read as UTC.
  const std::string_view zone = text.substr(at);
  int offset_minutes = 0;
  if (!(zone.empty() || zone == "Z" || zone == "z")) {
    int oh = 0, om = 0;
    const bool sign = literal('+') || literal('-');
    if (!(sign && zone.size() == 6 && number(2, oh) && literal(':') && number(2, om)) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Minutes ahead of UTC, to be subtracted below: +05:30 gives 330 and -02:00 gives -120.
    offset_minutes = (zone.front() == '+' ? 1 : -1) * (oh * 60 + om);
  }
  // In whole seconds, which hold any year 0000-9999; then clamped into what
  // the clock can hold with room to spare for the refresh windows.
  const sys_seconds t = sys_days{date} + hours{h} + minutes{mi - offset_minutes} + seconds{sec};
  const sys_seconds earliest = sys_days{1970y / January / 1};
  const sys_seconds latest = sys_days{2200y / January / 1};
  return Clock::time_point(std::clamp(t, earliest, latest));
}

std::optional<std::vector<std::string>> split_command_line(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that a pair of quotes with nothing between them still yields
  // an empty argument.
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      // Nothing is an escape inside single quotes, so the next one ends the section.
      const auto close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, close - i - 1));
      i = close;
      in_word = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes just these four characters; before any other it
        // is kept as text.
        if (command[j] == '\\' && j + 1 < command.size() &&
            (command[j + 1] == '"' || command[j + 1] == '\\' || command[j + 1] == '$' || command[j + 1] == '`')) {
          ++j;
        }
        word.push_back(command[j]);
      }
      if (j >= command.size()) return std::nullopt;
      // Leaves i on the closing quote, which the loop's own increment steps over. Text that
      // follows directly joins the same word.
      i = j;
      in_word = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      // Outside quotes a backslash makes the next character literal, even a blank. A backslash at
      // the very end has nothing to escape and is kept by the branch below.
      word.push_back(command[++i]);
      in_word = true;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

namespace {

// A child process and the read ends of its pipes, released on every path: an
// exception on the way (memory for its output) leaves no descriptor open and
// no zombie behind.
struct Child {
  // -1 marks an end that is not open, which the destructor skips.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  pid_t pid = -1;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    if (pid > 0) kill_and_reap();
  }
  // Kills the child's whole process group and waits for the child. Only
  // while the child is unreaped: until then its pid, and so its group's id,
  // cannot be taken by another process.
  void kill_and_reap() {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it left its group
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  static void close_end(int& fd) {
    ::close(fd);
    fd = -1;
  }
};

// Starts argv[0] with its stdout and stderr on pipes into `child`, in a
// process group of its own (whatever it starts can be killed with it). The
// child gets its three standard descriptors and nothing else of the
// service's (its listening socket, its connections), and the default
// disposition of every signal with none blocked, whatever the service
// ignores or blocks. Returns
// what went wrong, or nullopt once it runs.
std::optional<std::string> spawn_child(const std::vector<std::string>& words, Child& child) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  if (::pipe2(child.out, O_CLOEXEC) != 0 || ::pipe2(child.err, O_CLOEXEC) != 0) return errno_text(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, child.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, child.err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  // posix_spawn, not fork: the service is multi-threaded.
  const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  Child::close_end(child.out[1]);
  Child::close_end(child.err[1]);
  if (rc != 0) return "cannot run " + words[0] + ": " + errno_text(rc);
  child.pid = pid;
  return std::nullopt;
}

struct ChildOutput {
  std::string out, err;  // each up to MAX_PROCESS_OUTPUT bytes
  bool out_too_large = false;
  std::optional<int> status;  // its wait status; nullopt: killed at the deadline
  std::string wait_error;     // waitpid's error, if it had one
};

// Reads once from each pipe that poll() found ready; a pipe at its end (or
// failing) is closed and taken out of `fds`. Returns how many are still open.
int read_ready(pollfd (&fds)[2], Child& child, ChildOutput& got) {
  int open_fds = 0;
  for (int k = 0; k < 2; ++k) {
    if (fds[k].fd < 0) continue;
    ++open_fds;
    if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Child::close_end(k == 0 ? child.out[0] : child.err[0]);
      fds[k].fd = -1;
      --open_fds;
      continue;
    }
    std::string& into = k == 0 ? got.out : got.err;
    if (into.size() + static_cast<std::size_t>(n) <= MAX_PROCESS_OUTPUT) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (k == 0) {
      got.out_too_large = true;  // read on and drop, so the process can finish
    }
  }
  return open_fds;
}

// Whether the child has ended (or cannot be waited for), without waiting:
// then its status or waitpid's error is in `got` and it is reaped.
bool child_ended(Child& child, ChildOutput& got) {
  int st = 0;
  const pid_t w = ::waitpid(child.pid, &st, WNOHANG);
  if (w == 0 || (w < 0 && errno == EINTR)) return false;
  if (w == child.pid) {
    got.status = st;
  } else {
    got.wait_error = errno_text(errno);
  }
  child.pid = -1;  // reaped (or not ours to reap)
  return true;
}

// Reads both pipes together, so that a chatty stderr cannot block the child
// while we wait on stdout, until the child has closed them, or has exited
// PROCESS_EXIT_GRACE ago (a child of its own may hold them open for ever),
// or `deadline` has come. The child is polled for its exit in the same loop
// (waitpid WNOHANG, so no SIGCHLD handler is needed); at the deadline its
// process group is killed and it is reaped. On return the child is reaped.
ChildOutput drain_child(Child& child, std::chrono::milliseconds deadline) {
  using std::chrono::steady_clock;
  constexpr auto TICK = std::chrono::milliseconds(10);  // how often the child's exit is looked for
  ChildOutput got;
  const auto give_up_at = steady_clock::now() + deadline;
  std::optional<steady_clock::time_point> exited_at;
  pollfd fds[2] = {{child.out[0], POLLIN, 0}, {child.err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 || !exited_at) {
    const auto now = steady_clock::now();
    if (!exited_at && child_ended(child, got)) {
      exited_at = now;
      if (open_fds == 0) break;
    }
    const auto until = exited_at ? *exited_at + PROCESS_EXIT_GRACE : give_up_at;
    if (now >= until) break;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (!exited_at) wait = std::min<std::chrono::milliseconds>(wait, TICK);
    // A closed pipe (fd -1) is ignored: with both closed, only the exit is
    // left to wait for.
    if (::poll(fds, 2, static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    open_fds = read_ready(fds, child, got);
  }
  if (child.pid > 0) child.kill_and_reap();  // the deadline, or poll's failure
  return got;
}

// What a process that did not exit with 0 says: its stderr, or how it ended.
std::string failure_text(int status, std::string stderr_text) {
  while (!stderr_text.empty() && (stderr_text.back() == '\n' || stderr_text.back() == '\r')) stderr_text.pop_back();
  // waitpid is called without options and so reports only ended children: one that did not exit
  // was killed by a signal.
  if (stderr_text.empty()) {
    stderr_text = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                    : "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return bounded_text(stderr_text);
}

}  // namespace

Outcome<Credentials> fetch_process_credentials(const std::string& command, std::chrono::milliseconds deadline) {
  constexpr std::string_view PROVIDER = "custom-process";
  const auto argv_words = split_command_line(command);
  if (!argv_words || argv_words->empty()) return retrieval_error(PROVIDER, "credential_process is not a command line");
  Child child;
  if (auto fault = spawn_child(*argv_words, child)) return retrieval_error(PROVIDER, *fault);
  ChildOutput output = drain_child(child, deadline);
  if (!output.status && output.wait_error.empty()) {
    return retrieval_error(PROVIDER,
                           "it did not exit within " + duration_text(deadline) + "; its process group was killed");
  }
  if (!output.status) return retrieval_error(PROVIDER, "cannot learn how it ended: " + output.wait_error);
  if (const int st = *output.status; !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return retrieval_error(PROVIDER, failure_text(st, std::move(output.err)));
  if (output.out_too_large) {
    return retrieval_error(PROVIDER, "its output is larger than " + std::to_string(MAX_PROCESS_OUTPUT) + " bytes");
  }

  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(output.out, ec);
  if (ec || !doc.is_object()) return retrieval_error(PROVIDER, "its output is not a JSON object");
  const auto* version = doc.get_object().if_contains("Version");
  if (!version || !version->is_int64() || version->get_int64() != 1) {
    return retrieval_error(PROVIDER, "Unsupported version for credential process provider, supported versions: 1");
  }
  return credentials_from_json(PROVIDER, output.out, "SessionToken");
}

// The outer nullopt means no endpoint is configured, while an inner error means one is configured
// but unusable. A relative URI wins over a full one.
std::optional<Outcome<ContainerEndpoint>> container_endpoint(std::optional<std::string> relative_uri,
                                                             std::optional<std::string> full_uri,
                                                             std::optional<std::string> token_file,
                                                             std::optional<std::string> token) {
  ContainerEndpoint ep;
  ep.token_file = std::move(token_file).value_or("");
  ep.token = std::move(token).value_or("");
  if (relative_uri) {
    ep.url = "http://169.254.170.2" + *relative_uri;
    return Outcome<ContainerEndpoint>(ep);
  }
  if (!full_uri) return std::nullopt;
  std::string why;
  const auto url = parse_endpoint_url(*full_uri, &why);
  if (!url)
    return Outcome<ContainerEndpoint>(retrieval_error("container-role", "AWS_CONTAINER_CREDENTIALS_FULL_URI: " + why));
  // Plain http would carry the token and credentials readable across a network, so it is limited
  // to the local hosts; https may name any host.
  if (url->scheme != "https" && !is_allowed_container_host(*url)) {
    return Outcome<ContainerEndpoint>(retrieval_error(
        "container-role", "Unsupported host '" + url->host +
                              "': AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or container agent "
                              "address"));
  }
  ep.url = *full_uri;
  return Outcome<ContainerEndpoint>(ep);
}

Outcome<Credentials> fetch_container_credentials(const ContainerEndpoint& endpoint, const HttpTransport& transport) {
  constexpr std::string_view PROVIDER = "container-role";
  std::string token = endpoint.token;
  if (!endpoint.token_file.empty()) {
    auto t = read_token_file(endpoint.token_file);
    if (!t) return retrieval_error(PROVIDER, t.error());
    token = t.value();
  }
  if (token.find_first_of("\r\n") != std::string::npos) {
    return retrieval_error(PROVIDER, "the authorization token contains a line break");
  }
  HttpRequest req{"GET", endpoint.url, {}, {}};
  req.headers.push_back(Header{"Accept", "application/json"});
  if (!token.empty()) req.headers.push_back(Header{"Authorization", token});
  // The endpoint's answer (its status phrase, a transport fault) may quote
  // the token it was sent.
  Secrets secrets;
  secrets.add(token).add(environment_proxy_secrets());
  auto response = transport.send(req);
  if (!response) return retrieval_error(PROVIDER, secrets.redact(response.error()));
  if (response->status != 200) {
    return retrieval_error(PROVIDER, secrets.redact("HTTP " + std::to_string(response->status) + " " +
                                                    http_reason_phrase(response->status, response->reason)));
  }
  return credentials_from_json(PROVIDER, response->body, "Token");
}

Outcome<Credentials> fetch_web_identity_credentials(const WebIdentity& identity, const HttpTransport& transport) {
  constexpr std::string_view PROVIDER = "assume-role-with-web-identity";
  auto token = read_token_file(identity.token_file);
  if (!token) return retrieval_error(PROVIDER, token.error());
  const std::string body = "Action=AssumeRoleWithWebIdentity&RoleArn=" + uri_encode(identity.role_arn, false) +
                           "&RoleSessionName=" + uri_encode(identity.session_name, false) +
                           "&Version=2011-06-15&WebIdentityToken=" + uri_encode(token.value(), false);
  const Url& sts = identity.sts_endpoint;
  HttpRequest req{"POST",
                  sts.scheme + "://" + sts.authority() + sts.path + "/",
                  {{"Host", sts.authority()}, {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                  body};
  // STS's answer may quote the identity token it was sent.
  Secrets secrets;
  secrets.add(token.value()).add(environment_proxy_secrets());
  auto response = transport.send(req);
  if (!response) return retrieval_error(PROVIDER, secrets.redact(response.error()));
  if (response->status != 200) {
    return retrieval_error(PROVIDER, secrets.redact(xml_error_text("AssumeRoleWithWebIdentity", response->status,
                                                                   response->reason, response->body)));
  }
  const std::string& xml = response->body;
  const auto at = xml.find("<Credentials>");
  if (at == std::string::npos) return retrieval_error(PROVIDER, "the answer holds no credentials");
  const std::string_view section = std::string_view(xml).substr(at);
  Credentials c;
  for (auto [tag, field] :
       {std::pair{"AccessKeyId", &c.access_key_id}, std::pair{"SecretAccessKey", &c.secret_access_key},
        std::pair{"SessionToken", &c.session_token}}) {
    auto v = xml_element_text(section, tag);
    if (!v || v->empty()) return retrieval_error(PROVIDER, std::string("the answer has no ") + tag);
    *field = *v;
  }
  if (auto exp = xml_element_text(section, "Expiration")) {
    c.expiration = parse_iso8601(*exp);
    if (!c.expiration) return retrieval_error(PROVIDER, "its Expiration is not an ISO 8601 time");
  }
  return c;
}

}  // namespace unicorn::cloud
