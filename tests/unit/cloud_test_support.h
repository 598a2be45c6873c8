#pragma once
// Helpers shared by the cloud client's unit tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/url/pct_string_view.hpp>

#include "cloud/config.h"
#include "cloud/endpoints.h"

namespace cloud_test {

// resolve_standard_config for tests: instance metadata is off unless the
// test points AWS_EC2_METADATA_SERVICE_ENDPOINT at a loopback fake, so no
// test falls through the chain (or the region) to 169.254.169.254.
inline unicorn::cloud::StandardConfig resolve_offline(unicorn::cloud::Environment env, const std::string& home) {
  const auto endpoint = env.find("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint == env.end() || !endpoint->second.starts_with("http://127.")) {
    env["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  return unicorn::cloud::resolve_standard_config(env, home);
}

// Where S3Client::put_object sends a request for `bucket`: the endpoint
// `s3` finds (a resolver of `cfg` for "s3", as the client holds), then
// virtual-hosted or path-style as `cfg` says; or why there is nowhere to
// send it.
[[nodiscard]] inline unicorn::cloud::Outcome<unicorn::cloud::Url> s3_bucket_url(
    const unicorn::cloud::ServiceEndpointResolver& s3, const unicorn::cloud::StandardConfig& cfg,
    std::string_view bucket) {
  const auto ep = s3.get();
  if (!ep) return unicorn::cloud::error_text(ep.error());
  return unicorn::cloud::s3_bucket_url(ep.value()->url, bucket, cfg.s3_force_path_style());
}

// %XX decoded; text that is not validly percent-encoded is kept as it is.
inline std::string percent_decoded(std::string_view text) {
  const auto pct = boost::urls::make_pct_string_view(text);
  return pct ? pct->decode() : std::string(text);
}

// A fresh directory standing in for $HOME, removed with everything in it.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cloud-home-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::string str() const { return dir_.string(); }
  std::string path(const std::string& relative) const { return (dir_ / relative).string(); }

  // Writes `text` to `path` as is.
  static void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Writes `text` to `relative` (parents created) and returns its path.
  std::string write(const std::string& relative, const std::string& text) const {
    const auto p = dir_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::filesystem::path dir_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace cloud_test
