#pragma once
// One HTTP exchange over libcurl, with the SDKs' time-out semantics.
// Thread-safe: each exchange borrows a set of curl handles from a
// process-wide pool (kept so connections are reused, whichever thread sends
// next), and no handle is ever used by two exchanges at once.
// curl_global_init must have run before the first send().

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/header.h"
#include "cloud/outcome.h"

namespace unicorn::cloud {

struct TransportConfig {
  // Bound on DNS + TCP + TLS set-up.
  std::chrono::milliseconds connect_timeout;
  // Bound on the gap between bytes moving either way once connected.
  std::chrono::milliseconds read_timeout;
  // Attempts in all; only a failure to connect is tried again, since the
  // request cannot have reached the server then.
  int max_attempts;
  // Bound on the whole call, every attempt included, from the start of
  // send(): an answer that trickles in, each gap under the read time-out,
  // ends here as a read time-out (a connect time-out if not yet connected),
  // and is not tried again. Zero: no bound but the two above.
  std::chrono::milliseconds call_timeout{0};
};

struct HttpRequest {
  std::string method;
  std::string url;              // absolute, path already percent-encoded
  std::vector<Header> headers;  // sent as given; Host included
  std::string_view body;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // as on the status line
  std::vector<Header> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

class HttpTransport {
 public:
  HttpTransport(TransportConfig config, std::string ca_bundle);

  // Sends the request. Any HTTP status is a response; the error text is for
  // transport faults and names the endpoint (could not connect, connect
  // time-out, read time-out, TLS failure, connection closed).
  [[nodiscard]] Outcome<HttpResponse> send(const HttpRequest& request) const;

 private:
  const TransportConfig config_;
  const std::string ca_bundle_;
};

}  // namespace unicorn::cloud
