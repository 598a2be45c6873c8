#include "cloud/instance_metadata.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/call_secrets.h"
#include "cloud/credential_sources.h"
#include "cloud/endpoints.h"
#include "cloud/errors.h"
#include "cloud/text.h"
#include "cloud/transport.h"
#include "util/redaction.h"

namespace unicorn::cloud {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* TOKEN_PATH = "/latest/api/token";
constexpr const char* ROLES_PATH = "/latest/meta-data/iam/security-credentials/";
constexpr const char* REGION_PATH = "/latest/meta-data/placement/region";
// The SDKs' session length; the token is used for one lookup only, so its
// length matters little, but the service refuses a PUT without one.
constexpr const char* TOKEN_TTL_SECONDS = "21600";

std::string status_fault(const std::string& what, const HttpResponse& r) {
  const std::string status = "HTTP " + std::to_string(r.status) + " " + http_reason_phrase(r.status, r.reason);
  if (r.status == 401 || r.status == 403) return what + " was refused: " + status;
  return what + " failed: " + status;
}

// An answer's body: any white space, line breaks included, at either end.
std::string_view trim(std::string_view s) { return cloud::trim(s, " \t\r\n", " \t\r\n"); }

// A token goes back to the service in a header: printable ASCII only, so
// an answer cannot smuggle a line break into our next request.
bool is_usable_token(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// One lookup: a fresh session token, then GETs carrying it, all sharing
// one time budget, so that a slow service costs a request the budget at
// most however many steps the lookup has.
class Session {
 public:
  Session(const Url& endpoint, const std::string& ca_bundle, std::chrono::milliseconds budget)
      : base_(endpoint.str()), ca_bundle_(ca_bundle), budget_(budget), deadline_(SteadyClock::now() + budget) {}

  // PUTs for the token; the fault on failure.
  [[nodiscard]] Outcome<void> open() {
    auto r = send("PUT", TOKEN_PATH, {Header{"x-aws-ec2-metadata-token-ttl-seconds", TOKEN_TTL_SECONDS}});
    if (!r) return error_text(r.error());
    if (r->status != 200) return error_text(status_fault("the session token request", r.value()));
    if (!is_usable_token(r->body)) return error_text("the session token request returned no usable token");
    token_ = r->body;
    return Outcome<void>::done();
  }

  // The session token; empty before open() succeeded.
  const std::string& token() const { return token_; }

  // GET `path` with the token.
  [[nodiscard]] Outcome<HttpResponse> get(const std::string& path) {
    return send("GET", path, {Header{"x-aws-ec2-metadata-token", token_}});
  }

 private:
  [[nodiscard]] Outcome<HttpResponse> send(const char* method, const std::string& path, std::vector<Header> headers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
    if (left.count() <= 0) return error_text("no answer within " + duration_text(budget_));
    const TransportConfig bound{std::min(left, CREDENTIALS_TRANSPORT.connect_timeout),
                                std::min(left, CREDENTIALS_TRANSPORT.read_timeout), 1, left};
    const HttpTransport transport(bound, ca_bundle_);
    return transport.send(HttpRequest{method, base_ + path, std::move(headers), {}});
  }

  const std::string base_;
  const std::string& ca_bundle_;
  const std::chrono::milliseconds budget_;
  const SteadyClock::time_point deadline_;
  std::string token_;
};

}  // namespace

InstanceMetadata::InstanceMetadata(Url endpoint, std::string ca_bundle, std::chrono::milliseconds budget)
    : endpoint_(std::move(endpoint)), ca_bundle_(std::move(ca_bundle)), budget_(budget) {}

Outcome<Credentials> InstanceMetadata::credentials() const {
  // The service's answers are quoted in the error texts (a role name, a
  // Code, a status phrase): mask the session token and whatever secrets the
  // answer itself held.
  Secrets secrets;
  secrets.add(environment_proxy_secrets());
  Outcome<Credentials> found = fetch_credentials(secrets);
  if (found) return found;
  return error_text(secrets.redact(found.error()));
}

Outcome<Credentials> InstanceMetadata::fetch_credentials(Secrets& secrets) const {
  Session session(endpoint_, ca_bundle_, budget_);
  if (auto opened = session.open(); !opened) return error_text(opened.error());
  secrets.add(session.token());
  auto roles = session.get(ROLES_PATH);
  if (!roles) return error_text(roles.error());
  if (roles->status == 404) return error_text("no IAM role is attached to the instance");
  if (roles->status != 200) return error_text(status_fault("the role list request", roles.value()));
  // One role per line; an instance profile holds one.
  const std::string_view listed = trim(roles->body);
  const std::string role(trim(listed.substr(0, listed.find('\n'))));
  if (role.empty()) return error_text("no IAM role is attached to the instance");

  auto document = session.get(ROLES_PATH + uri_encode(role, false));
  if (!document) return error_text(document.error());
  if (document->status != 200) {
    return error_text(status_fault("the credentials request for role " + role, document.value()));
  }
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(document->body, ec);
  if (ec || !doc.is_object()) return error_text("the credentials answer is not a JSON object");
  const boost::json::object& o = doc.get_object();
  for (const char* key : {"SecretAccessKey", "Token"}) secrets.add(json_string(o, key).value_or(""));
  if (auto code = json_string(o, "Code"); code && *code != "Success") {
    return error_text("the credentials answer reports " + *code + " instead of Success");
  }
  Credentials c;
  std::string expiration;
  for (auto [key, field] :
       {std::pair{"AccessKeyId", &c.access_key_id}, std::pair{"SecretAccessKey", &c.secret_access_key},
        std::pair{"Token", &c.session_token}, std::pair{"Expiration", &expiration}}) {
    auto v = json_string(o, key);
    if (!v || v->empty()) return error_text(std::string("the credentials answer has no ") + key);
    *field = std::move(*v);
  }
  c.expiration = parse_iso8601(expiration);
  if (!c.expiration) return error_text("the credentials answer's Expiration is not an ISO 8601 time");
  if (*c.expiration <= Clock::now()) return error_text("the credentials it returned have already expired");
  return c;
}

Outcome<std::string> InstanceMetadata::region() const {
  Session session(endpoint_, ca_bundle_, budget_);
  if (auto opened = session.open(); !opened) return error_text(opened.error());
  const Secrets secrets = Secrets().add(session.token()).add(environment_proxy_secrets());
  auto answer = session.get(REGION_PATH);
  if (!answer) return error_text(secrets.redact(answer.error()));
  if (answer->status != 200) return error_text(secrets.redact(status_fault("the region request", answer.value())));
  const std::string region(trim(answer->body));
  if (!is_valid_region(region)) return error_text("the region request returned no region name");
  return region;
}

Outcome<std::string> MetadataRegion::get() {
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  unicorn::MutexLock lock(flight_.mu);
  if (region_) return *region_;
  if (!flight_.begin()) {
    // A lookup is in flight: share its outcome, waiting for it at most max_wait_.
    const bool ended = flight_.wait_until(deadline);
    if (region_) return *region_;
    if (!ended) return error_text("no answer within " + duration_text(max_wait_));
    return error_text(last_error_);
  }
  lock.unlock();
  Outcome<std::string> found = [&]() -> Outcome<std::string> {
    try {
      return lookup_();
    } catch (const std::exception& e) {
      return error_text(e.what());
    }
  }();
  lock.lock();
  if (found) {
    region_ = found.value();
  } else {
    last_error_ = found.error();
  }
  flight_.end();
  return found;
}

}  // namespace unicorn::cloud
