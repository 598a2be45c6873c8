#include "http/request_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace unicorn::http {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The inside of an IP literal's brackets: an IPv6 address, and after a '%'
// anything (a zone, which names an interface and does not make the address).
bool is_ipv6_literal(std::string_view text) {
  const std::string address(text.substr(0, text.find('%')));
  if (address.find('\0') != std::string::npos) return false;
  in6_addr bytes{};
  return ::inet_pton(AF_INET6, address.c_str(), &bytes) == 1;
}

bool is_reg_name(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(host[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (!std::isalnum(c) && std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> ListMembers::next() {
  if (done_) return std::nullopt;
  const auto comma = rest_.find(',');
  const std::string_view member = rest_.substr(0, comma);
  if (comma == std::string_view::npos)
    done_ = true;
  else
    rest_.remove_prefix(comma + 1);
  return trim_blanks(member);
}

// RFC 9112 3.2.2: an origin server routes an absolute-form target by its path
// and query. The userinfo of another scheme's goes too, as a password the
// access line must not show.
std::string origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  const auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::string(target);
  const std::string_view scheme = target.substr(0, sep);
  const std::string_view rest = target.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) {
    const auto at = rest.substr(0, end).rfind('@');
    if (at == std::string_view::npos) return std::string(target);
    return std::string(target.substr(0, sep + 3)) + std::string(rest.substr(at + 1));
  }
  if (end == std::string_view::npos) return "/";
  std::string path(rest.substr(end));
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// RFC 9110 7.2, RFC 3986 3.2.2.
bool authority_is_valid(std::string_view authority) {
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!is_ipv6_literal(authority.substr(1, close - 1))) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!is_reg_name(authority.substr(0, colon))) return false;
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 9112 6.1, 6.3.
void TransferCodings::add(std::string_view field_value) {
  for (ListMembers members(field_value); auto coding = members.next();) {
    ++codings_;
    chunked_last_ = equals_ignoring_case(*coding, "chunked");
    chunked_ += chunked_last_;
  }
}

std::optional<bhttp::status> TransferCodings::fault() const {
  if (codings_ == 0 || (codings_ == 1 && chunked_ == 1)) return std::nullopt;
  if (chunked_ == 1 && chunked_last_) return bhttp::status::not_implemented;
  return bhttp::status::bad_request;
}

bool starts_head_request(std::string_view first_bytes) { return first_bytes.substr(0, 5) == "HEAD "; }

}  // namespace unicorn::http
