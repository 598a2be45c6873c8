/*
 * Turns the text of a listen address into a host and a port, and back into text. Parsing splits at
 * the closing bracket or the last colon, checks the port, and then lets Boost.Asio judge the host.
 * The first check that fails throws, so a returned value has passed all of them. The host is kept
 * as typed but without brackets, which to_string puts back.
 */
#include "metrics/listen_address.h"

#include <boost/asio/ip/address.hpp>

#include <initializer_list>
#include <stdexcept>

#include "util/log_text.h"

namespace unicorn::metrics {
namespace {

constexpr std::string_view EXPECTED = "expected IPv4:PORT or [IPv6]:PORT, e.g. 0.0.0.0:9464 or [::1]:9464";

// Built by appending: g++ 12 warns falsely (-Wrestrict) on some chains of +.
[[noreturn]] void refuse(std::initializer_list<std::string_view> why) {
  std::string text;
  for (std::string_view part : why) text += part;
  text += "; ";
  text += EXPECTED;
  throw std::invalid_argument(text);
}

}  // namespace

std::string ListenAddress::to_string() const {
  std::string text;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) text += '[';
  text += host;
  if (v6) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

ListenAddress parse_listen_address(std::string_view text, unsigned short reserved_port) {
  if (text.empty()) refuse({"empty"});
  std::string_view host, port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) refuse({"no ']' after the IPv6 address"});
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') refuse({"no port"});
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns ::1:9464 into ::1 and 9464; the colons left in the host
    // then show an IPv6 address without brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) refuse({"no port"});
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) refuse({"an IPv6 address must be in brackets"});
    port = text.substr(colon + 1);
  }
  if (host.empty()) refuse({"no address before the port"});
  if (port.empty()) refuse({"no port"});
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    refuse({"port \"", printable(port), "\" is not a number from 1 to 65535"});
  // At most five digits reach this call, so stoul cannot overflow. 99999 gets this far and is
  // refused by the range check below.
  const unsigned long number = std::stoul(std::string(port));
  if (number == 0 || number > 65535) refuse({"port ", port, " is not from 1 to 65535"});
  if (number == reserved_port) refuse({"port ", port, " is the service's own HTTP port"});

  boost::system::error_code ec;
  const std::string host_text(host);
  const auto address = boost::asio::ip::make_address(host_text, ec);
  if (ec) refuse({"\"", printable(host_text), "\" is not an IP address"});
  // An IPv4 literal in brackets, or a bare IPv6 one, is refused above or here.
  if (text.front() == '[' && !address.is_v6()) refuse({"only an IPv6 address goes in brackets"});
  return ListenAddress{host_text, static_cast<unsigned short>(number)};
}

}  // namespace unicorn::metrics
