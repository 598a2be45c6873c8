#pragma once
// The value of UNICORN_METRICS_ADDRESS: where the metrics listener binds.

#include <string>
#include <string_view>

namespace unicorn::metrics {

inline constexpr const char* ADDRESS_VARIABLE = "UNICORN_METRICS_ADDRESS";

struct ListenAddress {
  std::string host;  // an IP address literal, IPv6 without brackets
  unsigned short port = 0;

  std::string to_string() const;  // "0.0.0.0:9464", "[::1]:9464"
};

// "IPv4:PORT" or "[IPv6]:PORT", PORT 1 to 65535 in decimal and not
// `reserved_port` (the service's own). Host names are not resolved. Throws
// std::invalid_argument saying what is wrong and what is expected.
ListenAddress parse_listen_address(std::string_view text, unsigned short reserved_port);

}  // namespace unicorn::metrics
