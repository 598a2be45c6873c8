#include "cloud/config.h"

#include "cloud/credential_sources.h"
#include "cloud/text.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <utility>
#include <variant>
#include <vector>

namespace unicorn::cloud {
namespace {

std::optional<std::string> env_value(const Environment& env, std::string_view name) {
  const auto it = env.find(name);
  // An empty variable counts as unset, as in the SDKs.
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool is_true(std::string_view v) { return equals_ignoring_case(v, "true"); }

std::string upper_id(std::string_view service_id) {
  std::string s(service_id);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return c == '-' || c == ' ' ? '_' : static_cast<char>(std::toupper(c)); });
  return s;
}

std::string expand_home(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.starts_with("~/")) return home + path.substr(1);
  return path;
}

bool ignore_configured_endpoints(const Environment& env, const Section* profile) {
  if (auto v = env_value(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) return is_true(*v);
  if (auto v = non_empty(property(profile, "ignore_configured_endpoint_urls"))) return is_true(*v);
  return false;
}

std::optional<Url> parse_configured(const std::optional<ConfiguredEndpoint>& configured) {
  if (!configured) return std::nullopt;
  std::string why;
  auto url = parse_endpoint_url(configured->url, &why);
  if (!url) {
    // Quoted without its query or fragment (a presigned-looking URL carries
    // a token there) and not at all with user information.
    const std::string_view quoted = std::string_view(configured->url).substr(0, configured->url.find_first_of("?#"));
    const bool quotable = quoted.find('@') == std::string_view::npos;
    throw CloudConfigError("Invalid endpoint URL" + (quotable ? " \"" + std::string(quoted) + "\"" : std::string()) +
                           " from " + configured->source + ": " + why);
  }
  return url;
}

// --- credential sources, in chain order -----------------------------------

struct SourceContext {
  const Environment& env;
  const ProfileSet& profiles;
  const Section* profile;
  const std::string& profile_name;
  const std::optional<std::string>& region;
  const std::string& ca_bundle;
};

// nullptr: this source is not configured, try the next one.
using CredentialSource = std::shared_ptr<CredentialsProvider> (*)(const SourceContext&);

std::shared_ptr<CredentialsProvider> environment_source(const SourceContext& ctx) {
  auto key = env_value(ctx.env, "AWS_ACCESS_KEY_ID");
  if (!key) return nullptr;
  auto secret = env_value(ctx.env, "AWS_SECRET_ACCESS_KEY");
  if (!secret) {
    return std::make_shared<FailingCredentialsProvider>(
        "Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY");
  }
  return std::make_shared<StaticCredentialsProvider>(
      Credentials{*key, *secret, env_value(ctx.env, "AWS_SESSION_TOKEN").value_or(""), std::nullopt});
}

std::shared_ptr<CredentialsProvider> profile_static_source(const SourceContext& ctx) {
  auto key = non_empty(property(ctx.profile, "aws_access_key_id"));
  if (!key) return nullptr;
  auto secret = non_empty(property(ctx.profile, "aws_secret_access_key"));
  if (!secret) {
    return std::make_shared<FailingCredentialsProvider>("Partial credentials found in profile " + ctx.profile_name +
                                                        ", missing: aws_secret_access_key");
  }
  return std::make_shared<StaticCredentialsProvider>(
      Credentials{*key, *secret, non_empty(property(ctx.profile, "aws_session_token")).value_or(""), std::nullopt});
}

std::string no_answer_within(std::chrono::milliseconds wait) { return "no answer within " + duration_text(wait); }

// `provider` names the source in the text of a fetch that outlasts the
// wait bound, as the fetchers' own errors do.
// `source` is its fixed name for the CredentialsObserver.
std::shared_ptr<CredentialsProvider> refreshing(CredentialsFetcher fetcher, std::string_view provider,
                                                std::string source, FetchOn fetch_on = FetchOn::caller) {
  const RefreshTiming timing;
  return std::make_shared<RefreshingCredentialsProvider>(
      std::move(fetcher), timing, Clock::now,
      "Error when retrieving credentials from " + std::string(provider) + ": " + no_answer_within(timing.max_wait),
      fetch_on, std::move(source));
}

// Either the variables or the profile name both the token file and the
// role; STS is the configured "sts" endpoint or the region's (the global
// one without a region).
std::shared_ptr<CredentialsProvider> web_identity_source(const SourceContext& ctx) {
  std::optional<std::string> token_file = env_value(ctx.env, "AWS_WEB_IDENTITY_TOKEN_FILE");
  std::optional<std::string> role = env_value(ctx.env, "AWS_ROLE_ARN");
  if (!token_file || !role) {
    token_file = non_empty(property(ctx.profile, "web_identity_token_file"));
    role = non_empty(property(ctx.profile, "role_arn"));
  }
  if (!token_file || !role) return nullptr;
  WebIdentity identity;
  identity.token_file = *token_file;
  identity.role_arn = *role;
  identity.session_name = env_value(ctx.env, "AWS_ROLE_SESSION_NAME")
                              .value_or(non_empty(property(ctx.profile, "role_session_name"))
                                            .value_or("cloud-session-" + std::to_string(std::time(nullptr))));
  if (auto sts = parse_configured(configured_endpoint(ctx.env, ctx.profiles, ctx.profile_name, "sts"))) {
    identity.sts_endpoint = *sts;
  } else {
    auto ep = aws_endpoint("sts", ctx.region.value_or("aws-global"));
    if (!ep) return std::make_shared<FailingCredentialsProvider>(ep.error());
    identity.sts_endpoint = ep->url;
  }
  auto transport = std::make_shared<const HttpTransport>(CREDENTIALS_TRANSPORT, ctx.ca_bundle);
  return refreshing([identity, transport] { return fetch_web_identity_credentials(identity, *transport); },
                    "assume-role-with-web-identity", "web_identity");
}

std::shared_ptr<CredentialsProvider> process_source(const SourceContext& ctx) {
  auto command = non_empty(property(ctx.profile, "credential_process"));
  if (!command) return nullptr;
  // A process is ended at PROCESS_DEADLINE; it runs on a thread of its own,
  // so a hung one costs a request the wait bound, not the deadline.
  return refreshing([cmd = *command] { return fetch_process_credentials(cmd); }, "custom-process", "process",
                    FetchOn::own_thread);
}

std::shared_ptr<CredentialsProvider> container_source(const SourceContext& ctx) {
  auto endpoint = container_endpoint(env_value(ctx.env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"),
                                     env_value(ctx.env, "AWS_CONTAINER_CREDENTIALS_FULL_URI"),
                                     env_value(ctx.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"),
                                     env_value(ctx.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN"));
  if (!endpoint) return nullptr;
  if (!*endpoint) return std::make_shared<FailingCredentialsProvider>(endpoint->error());
  auto transport = std::make_shared<const HttpTransport>(CREDENTIALS_TRANSPORT, ctx.ca_bundle);
  return refreshing([ep = endpoint->value(), transport] { return fetch_container_credentials(ep, *transport); },
                    "container-role", "container");
}

// The SDKs' order; instance metadata, the fallback of last resort, follows
// in default_credentials_chain.
constexpr CredentialSource CREDENTIAL_SOURCES[] = {
    environment_source, web_identity_source, profile_static_source, process_source, container_source,
};

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::string home_directory(const Environment& env) {
  if (auto home = env_value(env, "HOME")) return *home;
  // getpwuid_r only when HOME is unset, as the shells do.
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "";
}

}  // namespace

Outcome<std::string> StandardConfig::resolved_region() const {
  if (region) return *region;
  // What to do about it, in the words of the file the user would edit.
  const std::string missing = "You must specify a region. Set AWS_REGION, or region in [" +
                              (profile.empty() || profile == "default" ? std::string("default")
                                                                       : "profile " + profile) +
                              "] of ~/.aws/config (AWS_CONFIG_FILE).";
  if (!metadata_region) return error_text(missing);
  auto found = metadata_region->get();
  if (found) return found;
  return error_text(missing + " (tried: AWS_REGION, AWS_DEFAULT_REGION, profile " + profile +
                    ", instance metadata: " + found.error() + ")");
}

Outcome<ServiceEndpoint> StandardConfig::endpoint(std::string_view service) const {
  const std::optional<Url>& configured = service == "s3" ? s3_endpoint_url : dynamodb_endpoint_url;
  const Outcome<std::string> r = resolved_region();
  if (!r) return error_text(r.error());
  if (configured) return ServiceEndpoint{*configured, signing_region_for(service, r.value())};
  return aws_endpoint(service, r.value());
}

ServiceEndpointResolver::ServiceEndpointResolver(const StandardConfig& config, std::string_view service)
    : config_(config), service_(service) {
  // Only a region still to be looked up is left for get(); everything else
  // is settled now, without contacting anything.
  if (config_.region || !config_.metadata_region) fixed_ = config_.endpoint(service_);
}

Outcome<const ServiceEndpoint*> ServiceEndpointResolver::get() const {
  if (fixed_) {
    if (!*fixed_) return error_text(fixed_->error());
    return &fixed_->value();
  }
  if (const ServiceEndpoint* ep = ready_.load(std::memory_order_acquire)) return ep;
  // The region lookup runs without mu_: callers that arrive while it runs
  // share its outcome (MetadataRegion), so each ends within one lookup's
  // budget rather than queuing behind the lookups of those before it.
  auto ep = config_.endpoint(service_);
  if (!ep) return error_text(ep.error());
  unicorn::MutexLock lock(mu_);
  if (!found_) {
    found_ = std::make_unique<const ServiceEndpoint>(std::move(ep).value());
    ready_.store(found_.get(), std::memory_order_release);
  }
  return found_.get();
}

std::optional<Url> instance_metadata_endpoint(const Environment& env, const Section* profile) {
  if (auto disabled = env_value(env, "AWS_EC2_METADATA_DISABLED"); disabled && is_true(*disabled)) {
    return std::nullopt;
  }
  std::optional<ConfiguredEndpoint> configured;
  if (auto v = env_value(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    configured = ConfiguredEndpoint{*v, "AWS_EC2_METADATA_SERVICE_ENDPOINT"};
  } else if (auto p = non_empty(property(profile, "ec2_metadata_service_endpoint"))) {
    configured = ConfiguredEndpoint{*p, "ec2_metadata_service_endpoint"};
  } else {
    configured = ConfiguredEndpoint{DEFAULT_METADATA_ENDPOINT, "the default"};
  }
  return parse_configured(configured);
}

bool StandardConfig::s3_force_path_style() const {
  switch (s3_addressing_style) {
    case S3AddressingStyle::path: return true;
    case S3AddressingStyle::virtual_hosted: return false;
    case S3AddressingStyle::automatic: break;
  }
  return s3_endpoint_url.has_value();
}

std::optional<ConfiguredEndpoint> configured_endpoint(const Environment& env, const ProfileSet& profiles,
                                                      const std::string& profile, std::string_view service_id) {
  const Section* section = profiles.profile(profile);
  if (ignore_configured_endpoints(env, section)) return std::nullopt;
  const std::string service_var = "AWS_ENDPOINT_URL_" + upper_id(service_id);
  if (auto v = env_value(env, service_var)) return ConfiguredEndpoint{*v, service_var};
  if (auto v = env_value(env, "AWS_ENDPOINT_URL")) return ConfiguredEndpoint{*v, "AWS_ENDPOINT_URL"};
  if (auto services = non_empty(property(section, "services"))) {
    const Section* s = profiles.services_section(*services);
    if (auto v = non_empty(sub_property(s, std::string(service_id), "endpoint_url"))) {
      return ConfiguredEndpoint{*v, "[services " + *services + "] " + std::string(service_id)};
    }
  }
  if (auto v = non_empty(property(section, "endpoint_url"))) return ConfiguredEndpoint{*v, "profile " + profile};
  return std::nullopt;
}

std::shared_ptr<CredentialsProvider> default_credentials_chain(const Environment& env, const ProfileSet& profiles,
                                                               const std::string& profile, bool profile_explicit,
                                                               const std::optional<std::string>& region,
                                                               const std::string& ca_bundle) {
  const SourceContext ctx{env, profiles, profiles.profile(profile), profile, region, ca_bundle};
  for (CredentialSource source : CREDENTIAL_SOURCES) {
    if (auto provider = source(ctx)) return provider;
  }
  if (profile_explicit && !ctx.profile) {
    return std::make_shared<FailingCredentialsProvider>("The config profile (" + profile + ") could not be found");
  }
  const std::string tried = "Unable to locate credentials (tried: environment, web identity, profile " + profile +
                            ", container";
  const std::optional<Url> metadata = instance_metadata_endpoint(env, ctx.profile);
  if (!metadata) {
    return std::make_shared<FailingCredentialsProvider>(
        tried + "; instance metadata is disabled by AWS_EC2_METADATA_DISABLED)");
  }
  // Last resort: its faults (no role, nothing listening) mean "no
  // credentials here", so they end the list of what was tried.
  auto imds = std::make_shared<const InstanceMetadata>(*metadata, ca_bundle);
  const RefreshTiming timing;
  return std::make_shared<RefreshingCredentialsProvider>(
      [imds, tried]() -> Outcome<Credentials> {
        auto c = imds->credentials();
        if (!c) return error_text(tried + ", instance metadata: " + c.error() + ")");
        return c;
      },
      timing, Clock::now, tried + ", instance metadata: " + no_answer_within(timing.max_wait) + ")", FetchOn::caller,
      "instance_metadata");
}

StandardConfig resolve_standard_config(const Environment& env, const std::string& home_dir) {
  const std::string config_path = expand_home(env_value(env, "AWS_CONFIG_FILE").value_or("~/.aws/config"), home_dir);
  const std::string credentials_path = expand_home(
      env_value(env, "AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"), home_dir);
  const std::optional<ProfileFile> config_file = read_profile_file(config_path);
  const std::optional<ProfileFile> credentials_file = read_profile_file(credentials_path);
  const ProfileSet profiles = merge_profile_files(config_file ? &*config_file : nullptr,
                                                  credentials_file ? &*credentials_file : nullptr);

  StandardConfig cfg;
  const std::optional<std::string> profile_env = env_value(env, "AWS_PROFILE");
  cfg.profile = profile_env.value_or("default");
  const Section* section = profiles.profile(cfg.profile);

  std::string region_source;
  if ((cfg.region = env_value(env, "AWS_REGION"))) {
    region_source = "AWS_REGION";
  } else if ((cfg.region = env_value(env, "AWS_DEFAULT_REGION"))) {
    region_source = "AWS_DEFAULT_REGION";
  } else if ((cfg.region = non_empty(property(section, "region")))) {
    region_source = "profile " + cfg.profile;
  }
  if (cfg.region && !is_valid_region(*cfg.region)) {
    throw CloudConfigError("Invalid region \"" + *cfg.region + "\" from " + region_source +
                           ": region was not a valid DNS name");
  }

  cfg.s3_endpoint_url = parse_configured(configured_endpoint(env, profiles, cfg.profile, "s3"));
  cfg.dynamodb_endpoint_url = parse_configured(configured_endpoint(env, profiles, cfg.profile, "dynamodb"));

  if (auto style = non_empty(sub_property(section, "s3", "addressing_style"))) {
    if (*style == "path") {
      cfg.s3_addressing_style = S3AddressingStyle::path;
    } else if (*style == "virtual") {
      cfg.s3_addressing_style = S3AddressingStyle::virtual_hosted;
    } else if (*style == "auto") {
      cfg.s3_addressing_style = S3AddressingStyle::automatic;
    } else {
      throw CloudConfigError("Invalid s3 addressing_style \"" + *style + "\" in profile " + cfg.profile +
                             ": expected auto, path or virtual");
    }
  }

  if (auto bundle = env_value(env, "AWS_CA_BUNDLE")) {
    cfg.ca_bundle = expand_home(*bundle, home_dir);
  } else if (auto from_profile = non_empty(property(section, "ca_bundle"))) {
    cfg.ca_bundle = expand_home(*from_profile, home_dir);
  }

  if (!cfg.region) {
    if (auto metadata = instance_metadata_endpoint(env, section)) {
      auto imds = std::make_shared<const InstanceMetadata>(*metadata, cfg.ca_bundle);
      cfg.metadata_region = std::make_shared<MetadataRegion>([imds] { return imds->region(); });
    }
  }

  cfg.credentials = default_credentials_chain(env, profiles, cfg.profile, profile_env.has_value(), cfg.region,
                                              cfg.ca_bundle);
  return cfg;
}

StandardConfig resolve_standard_config() {
  const Environment env = process_environment();
  return resolve_standard_config(env, home_directory(env));
}

}  // namespace unicorn::cloud
