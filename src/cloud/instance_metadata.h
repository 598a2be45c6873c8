#pragma once
// EC2 instance metadata, IMDSv2 only: a session token from
// PUT /latest/api/token, then GETs that carry it. The source of last resort
// for credentials (the instance role's) and for the region. Every lookup is
// one session (a fresh token, then its GETs) within one time budget: 1 s to
// connect, between bytes and in all, one attempt per request. InstanceMetadata
// is immutable and MetadataRegion is thread-safe.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cloud/credentials.h"
#include "cloud/outcome.h"
#include "cloud/url.h"
#include "util/redaction.h"
#include "util/single_flight.h"

namespace unicorn::cloud {

inline constexpr const char* DEFAULT_METADATA_ENDPOINT = "http://169.254.169.254";

class InstanceMetadata {
 public:
  // `endpoint`: the metadata service's base URL. `budget`: the most one
  // lookup may take, all its requests together.
  InstanceMetadata(Url endpoint, std::string ca_bundle,
                   std::chrono::milliseconds budget = std::chrono::milliseconds(1000));

  // The instance role's credentials: the role from
  // /latest/meta-data/iam/security-credentials/, then its document (JSON
  // AccessKeyId, SecretAccessKey, Token, Expiration, all required). The
  // error text names the fault only ("no IAM role is attached to the
  // instance", a transport fault, ...), never a token or key.
  [[nodiscard]] Outcome<Credentials> credentials() const;

  // /latest/meta-data/placement/region, checked to be a region name.
  [[nodiscard]] Outcome<std::string> region() const;

 private:
  // credentials() before its error text is masked; adds to `secrets` what
  // the text must not show.
  [[nodiscard]] Outcome<Credentials> fetch_credentials(Secrets& secrets) const;

  const Url endpoint_;
  const std::string ca_bundle_;
  const std::chrono::milliseconds budget_;
};

// The region from instance metadata, looked up on the first get() and kept
// once found. A failed lookup is not remembered: the next get() tries
// again. Callers that arrive while a lookup runs share its outcome instead
// of starting another (util/single_flight.h), waiting for it at most
// `max_wait` from the start of their get(), then failing with "no answer
// within" that bound. The default is twice a lookup's own budget
// (InstanceMetadata's 1 s), so a waiter gets the outcome of the lookup it
// waits for unless that lookup overruns its budget. Thread-safe.
class MetadataRegion {
 public:
  explicit MetadataRegion(std::function<Outcome<std::string>()> lookup,
                          std::chrono::milliseconds max_wait = std::chrono::milliseconds(2000))
      : lookup_(std::move(lookup)), max_wait_(max_wait) {}
  [[nodiscard]] Outcome<std::string> get() EXCLUDES(flight_.mu);

 private:
  const std::function<Outcome<std::string>()> lookup_;
  const std::chrono::milliseconds max_wait_;
  unicorn::SingleFlight flight_;
  std::optional<std::string> region_ GUARDED_BY(flight_.mu);
  std::string last_error_ GUARDED_BY(flight_.mu);
};

}  // namespace unicorn::cloud
