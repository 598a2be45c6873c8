#pragma once
// What a cloud call masks besides its own tokens and signature: its
// credentials' secret values, and the user information of the proxies
// libcurl takes from the environment. The masking itself is util/redaction.h.

#include <string>
#include <vector>

#include "cloud/credentials.h"
#include "util/redaction.h"

namespace unicorn::cloud {

// The secret access key and the session token of `credentials` (the access
// key id is not a secret).
Secrets credential_secrets(const Credentials& credentials);

// The user information of proxy URLs (whole, the user name, the password):
// what a proxy could quote back in an answer or a refusal.
Secrets proxy_secrets(const std::vector<std::string>& proxy_urls);

// proxy_secrets() of the proxies libcurl takes from the environment
// (http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY), read on first
// use; every call's error texts are masked with them.
const Secrets& environment_proxy_secrets();

}  // namespace unicorn::cloud
