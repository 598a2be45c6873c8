#include "cloud/url.h"

#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>

#include "cloud/text.h"

namespace unicorn::cloud {
namespace {

bool is_unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

bool is_reg_name_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

bool is_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  // `<=` lets the loop run once more after a trailing dot, so "1.2.3.4." finds an empty fifth part
  // and is refused; an empty host fails the same way.
  while (i <= host.size()) {
    std::size_t j = i;
    while (j < host.size() && std::isdigit(static_cast<unsigned char>(host[j]))) ++j;
    // At most three digits reach std::stoi, so it can neither throw nor overflow.
    if (j == i || j - i > 3) return false;
    if (std::stoi(std::string(host.substr(i, j - i))) > 255) return false;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

std::optional<Url> fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

// A name (an IPv4 address included) of letters, digits, '-', '.' and '_',
// not starting with a dot nor holding two in a row; a trailing dot is the
// root's. Narrower than RFC 3986's reg-name: no %XX, '~' or sub-delims.
bool is_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), is_reg_name_char) && host.front() != '.' &&
         host.find("..") == std::string_view::npos;
}

// The port must not be empty: all_of accepts an empty range, and std::stoi would then throw. The
// size test comes first to keep the number at 99999 or less.
bool is_port(std::string_view port) {
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) &&
         std::stoi(std::string(port)) >= 1 && std::stoi(std::string(port)) <= 65535;
}

// An IPv6 literal in brackets (RFC 4291 as Boost.URL reads it: no zone, no
// IPvFuture) into `host`, and the port after it, if any; or what is wrong.
const char* split_ip_literal(std::string_view authority, std::string_view& host,
                             std::optional<std::string_view>& port) {
  // For "[::1]:8080", `close` is 4: the address parsed is "::1", the host keeps its brackets as
  // "[::1]", and the port is "8080".
  const auto close = authority.find(']');
  if (close == std::string_view::npos) return "its IPv6 address has no closing ']'";
  if (!boost::urls::parse_ipv6_address(authority.substr(1, close - 1))) return "its IPv6 address is malformed";
  host = authority.substr(0, close + 1);
  const std::string_view after = authority.substr(close + 1);
  if (after.empty()) return nullptr;
  if (after.front() != ':') return "its host is malformed";
  port = after.substr(1);
  return nullptr;
}

// host[:port] into url.host and url.port, or what is wrong with it.
const char* split_authority(std::string_view authority, Url& url) {
  const bool ip_literal = authority.starts_with('[');
  std::string_view host;
  // Unset means no colon was given, while "host:" gives a set but empty port, which is an error.
  std::optional<std::string_view> port;
  if (ip_literal) {
    if (const char* fault = split_ip_literal(authority, host, port)) return fault;
  } else {
    // The first colon splits, so an IPv6 address without brackets fails: "::1" leaves an empty
    // host.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (port && port->empty()) return "its port is empty";
  if (!ip_literal && host.empty()) return "it has no host";
  if (!ip_literal && !is_host_name(host)) return "its host is not a valid host name";
  if (port && !is_port(*port)) return "its port is not a number from 1 to 65535";
  // Written only after every check has passed, so a fault leaves `url` unchanged.
  url.host.assign(host);
  url.port.assign(port.value_or(""));
  return nullptr;
}

}  // namespace

std::string Url::authority() const { return port.empty() ? host : host + ":" + port; }

// Needs no separator, since a parsed path is either empty or starts with '/'.
std::string Url::str() const { return scheme + "://" + authority() + path; }

bool Url::host_is_ip() const { return (!host.empty() && host.front() == '[') || is_ipv4(host); }

std::optional<Url> parse_endpoint_url(std::string_view text, std::string* why) {
  // The text may carry credentials in its user-info part; no message below
  // repeats the text for that reason.
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; })) {
    return fail(why, "it contains a space, a control or a non-ASCII character");
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail(why, "it has no scheme (expected http:// or https://)");
  Url url;
  url.scheme = ascii_lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return fail(why, "its scheme is not http or https");
  const std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return fail(why, "it has a query or a fragment");
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return fail(why, "it carries user information");
  if (const char* fault = split_authority(authority, url)) return fail(why, fault);
  // The path keeps its leading '/' but loses all trailing ones: "/base//" becomes "/base", and "/"
  // becomes "".
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  url.path.assign(path);
  return url;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 when shifted. A '%' is
  // encoded like other reserved bytes, so encoding twice turns " " into "%20" and then "%2520".
  for (unsigned char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(DIGITS[c >> 4]);
      out.push_back(DIGITS[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace unicorn::cloud
