#include "cloud/transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "cloud/curl_handles.h"
#include "cloud/text.h"
#include "util/mutex.h"

namespace unicorn::cloud {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Caps on what an endpoint may send: the answers we ask for are a few
// hundred bytes (an error body, a credentials document), so anything near
// these is a fault or an attack, and is refused rather than kept.
constexpr std::size_t MAX_RESPONSE_BODY = 1u << 20;
constexpr std::size_t MAX_RESPONSE_HEADERS = 64u << 10;  // all header lines together

// One multi handle (which owns the connection cache) and one easy handle:
// what one exchange needs. A set is lent to one exchange at a time, so no
// handle is ever touched by two threads at once.
struct Handles {
  curl_multi_ptr multi{curl_multi_init()};
  curl_easy_ptr easy{curl_easy_init()};
};

// Idle handle sets, the most recently used on top, shared by every worker
// thread. Lending from the top keeps a quiet service on one warm connection
// per endpoint, whichever worker thread makes the call: a call finds the
// connection the previous call used, not one idle since that thread's last
// call and perhaps closed by the server meanwhile. A busy service grows the
// stack to as many sets as exchanges run at once.
class HandlePool {
 public:
  std::unique_ptr<Handles> take() {
    {
      unicorn::MutexLock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Handles> h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return std::make_unique<Handles>();
  }

  void give_back(std::unique_ptr<Handles> h) {
    unicorn::MutexLock lock(mu_);
    idle_.push_back(std::move(h));
  }

 private:
  unicorn::Mutex mu_;
  std::vector<std::unique_ptr<Handles>> idle_ GUARDED_BY(mu_);
};

HandlePool& handle_pool() {
  static HandlePool pool;
  return pool;
}

// Holds a lent set for the length of one attempt.
class LentHandles {
 public:
  LentHandles() : handles_(handle_pool().take()) {}
  ~LentHandles() { handle_pool().give_back(std::move(handles_)); }
  LentHandles(const LentHandles&) = delete;
  LentHandles& operator=(const LentHandles&) = delete;
  Handles& operator*() const { return *handles_; }

 private:
  std::unique_ptr<Handles> handles_;
};

struct Exchange {
  Exchange() { response.headers.reserve(16); }  // an answer's usual few, without regrowing
  HttpResponse response;
  bool connected = false;
  bool body_too_large = false;
  bool headers_too_large = false;
  std::size_t header_bytes = 0;
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
};

// Header lines: white space before, white space and the line end after.
std::string_view trim(std::string_view s) { return cloud::trim(s, " \t", " \t\r\n"); }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  x->last_activity = SteadyClock::now();
  x->header_bytes += len;
  if (x->header_bytes > MAX_RESPONSE_HEADERS) {
    x->headers_too_large = true;
    return 0;  // aborts the transfer
  }
  const std::string_view line = trim(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the response over.
    x->response.headers.clear();
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    x->response.reason = sp2 == std::string_view::npos ? "" : std::string(trim(line.substr(sp2 + 1)));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    x->response.headers.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  x->last_activity = SteadyClock::now();
  if (x->response.body.size() + len > MAX_RESPONSE_BODY) {
    x->body_too_large = true;
    return 0;  // aborts the transfer
  }
  x->response.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<Exchange*>(user);
  if (down != x->seen_down || up != x->seen_up) {
    x->seen_down = down;
    x->seen_up = up;
    x->last_activity = SteadyClock::now();
  }
  return 0;
}

// Runs once the connection is set up (or taken from the cache), just before
// the request goes out: from here on the read time-out applies.
int on_connected(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->connected = true;
  x->last_activity = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

enum class Fault { none, connect, other };

struct Attempt {
  Outcome<HttpResponse> outcome;
  Fault fault;
};

std::string quoted(const std::string& url) { return "\"" + url + "\""; }

Attempt fault(Fault kind, std::string text) { return Attempt{error_text(std::move(text)), kind}; }

Attempt map_curl_error(CURLcode code, const Exchange& x, const char* errbuf, const std::string& url) {
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return fault(Fault::connect, "Could not connect to the endpoint URL: " + quoted(url) + " (" + detail + ")");
    case CURLE_OPERATION_TIMEDOUT:
      // There is no overall time-out, so curl times out only while connecting.
      if (!x.connected) return fault(Fault::connect, "Connect timeout on endpoint URL: " + quoted(url));
      return fault(Fault::other, "Read timeout on endpoint URL: " + quoted(url));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return fault(Fault::other, "SSL validation failed for " + url + ": " + detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return fault(Fault::other,
                   "Connection was closed before we received a valid response from endpoint URL: " + quoted(url) + ".");
    case CURLE_WRITE_ERROR:
      if (x.body_too_large) {
        return fault(Fault::other, "Response from endpoint URL " + quoted(url) +
                                       " refused: response body larger than " + std::to_string(MAX_RESPONSE_BODY) +
                                       " bytes");
      }
      if (x.headers_too_large) {
        return fault(Fault::other, "Response from endpoint URL " + quoted(url) +
                                       " refused: response headers larger than " +
                                       std::to_string(MAX_RESPONSE_HEADERS) + " bytes");
      }
      break;
    default: break;
  }
  return fault(Fault::other, "Request to endpoint URL " + quoted(url) + " failed: " + detail);
}

class EasyRemover {
 public:
  EasyRemover(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  ~EasyRemover() { curl_multi_remove_handle(multi_, easy_); }
  EasyRemover(const EasyRemover&) = delete;
  EasyRemover& operator=(const EasyRemover&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// curl's sockets are close-on-exec like every other descriptor of the service.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Attempt attempt_once(const HttpRequest& request, const TransportConfig& config, const std::string& ca_bundle,
                     std::optional<SteadyClock::time_point> deadline) {
  const LentHandles lent;
  Handles& handles = *lent;
  if (!handles.multi || !handles.easy) return fault(Fault::other, "Unable to initialise libcurl");
  CURL* easy = handles.easy.get();
  CURLM* multi = handles.multi.get();
  // Reset keeps the multi handle's live connections, so keep-alive survives.
  curl_easy_reset(easy);

  char errbuf[CURL_ERROR_SIZE] = "";
  Exchange x;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The path is signed as sent: curl must not squash "/./" or "/../".
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_bundle.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &x);

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist_ptr header_list;
  auto add = [&](const char* line) {
    if (curl_slist* l = curl_slist_append(header_list.get(), line)) {
      (void)header_list.release();  // l heads the longer list, the old head in it
      header_list.reset(l);
    }
  };
  bool has_content_type = false;
  std::string line;  // one buffer for every line: curl keeps its own copy
  for (const Header& h : request.headers) {
    has_content_type = has_content_type || equals_ignoring_case(h.name, "Content-Type");
    line.assign(h.name);
    if (h.value.empty()) {
      line.push_back(';');
    } else {
      line.append(": ").append(h.value);
    }
    add(line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type that
  // curl would otherwise add to a body it sends.
  add("Expect:");
  if (!has_content_type) add("Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fault(Fault::other, "Unable to start the request");
  EasyRemover remover(multi, easy);

  // Our own loop rather than curl_easy_perform: it lets the read time-out
  // be an idle gap measured in milliseconds, which curl's low-speed limit
  // (whole seconds, averaged) cannot express.
  bool read_timed_out = false;
  bool call_timed_out = false;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return fault(Fault::other, "Unable to drive the request");
    if (!running) break;
    const auto now = SteadyClock::now();
    std::chrono::milliseconds wait(1000);
    if (deadline) {
      if (now >= *deadline) {
        call_timed_out = true;
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    if (x.connected) {
      const auto idle = now - x.last_activity;
      if (idle >= config.read_timeout) {
        read_timed_out = true;
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(config.read_timeout - idle));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
  }
  // Removing the unfinished transfer closes its connection.
  if (read_timed_out || (call_timed_out && x.connected))
    return fault(Fault::other, "Read timeout on endpoint URL: " + quoted(request.url));
  if (call_timed_out) return fault(Fault::other, "Connect timeout on endpoint URL: " + quoted(request.url));

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
  }
  if (code != CURLE_OK) return map_curl_error(code, x, errbuf, request.url);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  x.response.status = status;
  return Attempt{std::move(x.response), Fault::none};
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equals_ignoring_case(h.name, name)) return h.value;
  }
  return "";
}

HttpTransport::HttpTransport(TransportConfig config, std::string ca_bundle)
    : config_(config), ca_bundle_(std::move(ca_bundle)) {}

Outcome<HttpResponse> HttpTransport::send(const HttpRequest& request) const {
  const int attempts = std::max(1, config_.max_attempts);
  std::optional<SteadyClock::time_point> deadline;
  if (config_.call_timeout.count() > 0) deadline = SteadyClock::now() + config_.call_timeout;
  for (int i = 1;; ++i) {
    Attempt a = attempt_once(request, config_, ca_bundle_, deadline);
    if (a.fault != Fault::connect || i >= attempts) return std::move(a.outcome);
  }
}

}  // namespace unicorn::cloud
