#pragma once
// The AWS SDKs' standard configuration, resolved once at start-up from the
// environment and the shared config/credentials files. Immutable afterwards;
// any thread may read it.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/credentials.h"
#include "cloud/endpoints.h"
#include "cloud/instance_metadata.h"
#include "cloud/outcome.h"
#include "cloud/profile_file.h"
#include "cloud/url.h"
#include "util/mutex.h"

namespace unicorn::cloud {

using Environment = std::map<std::string, std::string, std::less<>>;

enum class S3AddressingStyle { automatic, path, virtual_hosted };

struct StandardConfig {
  std::string profile;                // the profile in use ("default" unless AWS_PROFILE)
  std::optional<std::string> region;  // nullopt when none is configured
  // Without a configured region, where to look it up on first need
  // (instance metadata); null when there is a region or metadata is off.
  std::shared_ptr<MetadataRegion> metadata_region;
  std::shared_ptr<CredentialsProvider> credentials;  // never null; may only ever fail
  std::optional<Url> s3_endpoint_url;                // a configured endpoint, if any
  std::optional<Url> dynamodb_endpoint_url;          // a configured endpoint, if any
  S3AddressingStyle s3_addressing_style = S3AddressingStyle::automatic;
  std::string ca_bundle;  // empty: the system's trust store

  // The configured region, else the one instance metadata names (looked
  // up on the first call, which may wait up to its 1 s budget); else an
  // error text starting "You must specify a region.".
  [[nodiscard]] Outcome<std::string> resolved_region() const;

  // The configured endpoint or the region's AWS endpoint for "s3" or
  // "dynamodb", with the region to sign for; an error text such as "You
  // must specify a region." when there is neither. Uses resolved_region().
  [[nodiscard]] Outcome<ServiceEndpoint> endpoint(std::string_view service) const;
  // Configured endpoints are addressed path-style unless the profile asks
  // for virtual hosting; AWS endpoints use virtual hosting where the bucket
  // name allows.
  bool s3_force_path_style() const;
};

// Where one service's requests go, for the clients: worked out once at
// construction when that needs no lookup, else on the first get() that
// finds a region (from instance metadata) and kept from then on. The
// pointer stays valid as long as the resolver. Thread-safe; one atomic
// load once found; no lock is held while the region is looked up.
class ServiceEndpointResolver {
 public:
  ServiceEndpointResolver(const StandardConfig& config, std::string_view service);
  ServiceEndpointResolver(const ServiceEndpointResolver&) = delete;
  ServiceEndpointResolver& operator=(const ServiceEndpointResolver&) = delete;

  [[nodiscard]] Outcome<const ServiceEndpoint*> get() const;

 private:
  const StandardConfig config_;
  const std::string service_;
  std::optional<Outcome<ServiceEndpoint>> fixed_;  // set by the constructor, when known then
  mutable unicorn::Mutex mu_;
  mutable std::unique_ptr<const ServiceEndpoint> found_ GUARDED_BY(mu_);  // written once
  mutable std::atomic<const ServiceEndpoint*> ready_{nullptr};
};

// Resolves everything from `env` and files under `home_dir` (for "~").
// Missing credentials or region are not errors here: requests fail with
// their text later. Throws CloudConfigError on an unparsable file, a
// malformed endpoint URL or an invalid region. Contacts no endpoint.
StandardConfig resolve_standard_config(const Environment& env, const std::string& home_dir);

// The same from the process environment and $HOME.
StandardConfig resolve_standard_config();

// The endpoint URL configured for a service id ("s3", "dynamodb"): the
// service's AWS_ENDPOINT_URL_<ID>, AWS_ENDPOINT_URL, the profile's
// [services] sub-section, the profile's endpoint_url; nullopt when none is
// or when configured endpoints are ignored. The raw text, unparsed, and
// where it came from.
struct ConfiguredEndpoint {
  std::string url;
  std::string source;  // e.g. "AWS_ENDPOINT_URL_S3", "profile dev"
};
std::optional<ConfiguredEndpoint> configured_endpoint(const Environment& env, const ProfileSet& profiles,
                                                      const std::string& profile, std::string_view service_id);

// Where instance metadata is: nullopt when AWS_EC2_METADATA_DISABLED is
// "true" (any case); otherwise AWS_EC2_METADATA_SERVICE_ENDPOINT, the
// profile's ec2_metadata_service_endpoint, or DEFAULT_METADATA_ENDPOINT.
// Throws CloudConfigError on a malformed URL.
std::optional<Url> instance_metadata_endpoint(const Environment& env, const Section* profile);

// The provider chain, first configured source wins: environment keys, web
// identity (token file + role), the profile's static keys, the profile's
// credential_process, the container endpoint, and last instance metadata
// (unless disabled). The temporary ones are fetched lazily and refreshed
// ahead of expiry. When no source gives credentials the text starts
// "Unable to locate credentials (tried: " and names each source, with
// instance metadata's fault. Contacts nothing. Throws CloudConfigError on a
// malformed STS or instance metadata endpoint URL.
std::shared_ptr<CredentialsProvider> default_credentials_chain(const Environment& env, const ProfileSet& profiles,
                                                               const std::string& profile, bool profile_explicit,
                                                               const std::optional<std::string>& region,
                                                               const std::string& ca_bundle);

}  // namespace unicorn::cloud
