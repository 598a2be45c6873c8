#include "cloud/call_secrets.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "util/no_destructor.h"

namespace unicorn::cloud {

Secrets credential_secrets(const Credentials& credentials) {
  return Secrets().add(credentials.secret_access_key).add(credentials.session_token);
}

Secrets proxy_secrets(const std::vector<std::string>& proxy_urls) {
  Secrets secrets;
  for (const std::string& url : proxy_urls) {
    // libcurl takes a proxy without a scheme as http://; the user
    // information ends at the last '@' before the path.
    const std::size_t scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t end = std::min(url.find('/', start), url.size());
    const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) continue;
    const std::string_view userinfo = std::string_view(url).substr(start, at - start);
    secrets.add(userinfo);
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos)
      secrets.add(userinfo.substr(0, colon)).add(userinfo.substr(colon + 1));
  }
  return secrets;
}

const Secrets& environment_proxy_secrets() {
  // Built once (thread-safe) and never destroyed: calls may still run while
  // exit runs.
  static const NoDestructor<Secrets> secrets([] {
    std::vector<std::string> urls;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      if (const char* v = std::getenv(name)) urls.emplace_back(v);  // NOLINT(concurrency-mt-unsafe): nothing sets it
    return proxy_secrets(urls);
  }());
  return *secrets;
}

}  // namespace unicorn::cloud
