#include "cloud/url.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>

#include "cloud/text.h"

namespace cloud {
namespace {

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool is_reg_name_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

bool is_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = i;
    while (j < host.size() && std::isdigit(static_cast<unsigned char>(host[j]))) ++j;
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

}  // namespace

std::string Url::authority() const { return port.empty() ? host : host + ":" + port; }

std::string Url::str() const { return scheme + "://" + authority() + path; }

bool Url::host_is_ip() const { return (!host.empty() && host.front() == '[') || is_ipv4(host); }

std::optional<Url> parse_endpoint_url(std::string_view text, std::string* why) {
  // The text may carry credentials in its user-info part; no message below
  // repeats the text for that reason.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return fail(why, "it contains a space, a control or a non-ASCII character");
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail(why, "it has no scheme (expected http:// or https://)");
  Url url;
  url.scheme = ascii_lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return fail(why, "its scheme is not http or https");
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return fail(why, "it has a query or a fragment");
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return fail(why, "it carries user information");

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(why, "its IPv6 address has no closing ']'");
    const std::string_view inner = authority.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](unsigned char c) {
          return std::isxdigit(c) || c == ':' || c == '.';
        })) {
      return fail(why, "its IPv6 address is malformed");
    }
    url.host.assign(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(why, "its host is malformed");
      port = after.substr(1);
      if (port.empty()) return fail(why, "its port is empty");
    }
  } else {
    const auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return fail(why, "its port is empty");
    }
    if (host.empty()) return fail(why, "it has no host");
    if (!std::all_of(host.begin(), host.end(), is_reg_name_char) || host.front() == '.' ||
        host.find("..") != std::string_view::npos) {
      return fail(why, "its host is not a valid host name");
    }
    url.host.assign(host);
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
      return fail(why, "its port is not a number from 1 to 65535");
    }
    url.port.assign(port);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  url.path.assign(path);
  return url;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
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

std::string uri_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace cloud
