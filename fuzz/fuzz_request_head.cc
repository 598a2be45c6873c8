// A request head as the server reads it: the bytes through Beast's request
// parser (header only, the server's limits, the fields in memory of their
// own), then the request-head rules on what it parsed; and the same bytes,
// unparsed, straight into the rules that take text. Checked: the target a
// request is routed by is never longer than the one sent, holds no userinfo
// of an absolute-form target, is its own origin form, and starts with '/'
// when the target was origin or http(s) absolute form; a Host taken is one
// host[:port]; framing taken is Beast's chunked framing and no other; a list
// reads back into its members; and no input crashes or trips a sanitizer.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz_check.h"
#include "http/request_rules.h"
#include "http/server.h"

namespace bhttp = boost::beast::http;
namespace rules = unicorn::http;

namespace {

bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_http_scheme(std::string_view target) {
  const auto sep = target.find("://");
  return sep != std::string_view::npos && (unicorn::equals_ignoring_case(target.substr(0, sep), "http") ||
                                           unicorn::equals_ignoring_case(target.substr(0, sep), "https"));
}

void check_origin_form(std::string_view target) {
  const std::string routed = rules::origin_form(target);
  FUZZ_CHECK(routed.size() <= target.size());
  FUZZ_CHECK(rules::origin_form(routed) == routed);
  const auto sep = target.find("://");
  if (target.empty() || target.front() == '/' || sep == std::string_view::npos) {
    FUZZ_CHECK(routed == target);
    return;
  }
  if (has_http_scheme(target)) {
    // What follows the authority (from the first of "/?#"), with a '/' before
    // it where it has none.
    const std::string_view after = target.substr(sep + 3);
    const auto end = after.find_first_of("/?#");
    const std::string_view tail = end == std::string_view::npos ? std::string_view() : after.substr(end);
    FUZZ_CHECK(!routed.empty() && routed.front() == '/');
    FUZZ_CHECK(routed == tail || std::string_view(routed).substr(1) == tail);
    return;
  }
  // Another scheme: the same text but for a userinfo, which is gone.
  FUZZ_CHECK(routed.substr(0, sep + 3) == target.substr(0, sep + 3));
  const std::string_view rest = std::string_view(routed).substr(sep + 3);
  FUZZ_CHECK(rest.substr(0, rest.find_first_of("/?#")).find('@') == std::string_view::npos);
  FUZZ_CHECK(target.ends_with(rest));
}

// A reg-name's bytes: visible ASCII, none that ends or delimits an authority.
bool is_name_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::string_view("/?#@[]:\"<>\\^`{|}").find(c) == std::string_view::npos;
  });
}

void check_authority(std::string_view authority) {
  if (!rules::authority_is_valid(authority)) return;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // The address of hex digits, colons and dots; its zone (after '%') is
    // not looked at.
    const auto close = authority.find(']');
    FUZZ_CHECK(close != std::string_view::npos && close > 1);
    const std::string_view address = authority.substr(1, std::min(close, authority.find('%')) - 1);
    FUZZ_CHECK(!address.empty() && address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos);
    const std::string_view rest = authority.substr(close + 1);
    FUZZ_CHECK(rest.empty() || rest.front() == ':');
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = authority.find(':');
    FUZZ_CHECK(is_name_text(authority.substr(0, colon)));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  FUZZ_CHECK(is_digits(port));
}

void check_list(std::string_view list) {
  std::size_t count = 0, from = 0;
  for (rules::ListMembers members(list); auto member = members.next();) {
    ++count;
    FUZZ_CHECK(member->find(',') == std::string_view::npos);
    FUZZ_CHECK(rules::trim_blanks(*member) == *member);
    // Each member is the text between its commas, in order.
    const auto at = list.find(*member, from);
    FUZZ_CHECK(at != std::string_view::npos);
    const auto comma = list.find(',', at + member->size());
    from = comma == std::string_view::npos ? list.size() : comma + 1;
  }
  FUZZ_CHECK(count == static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1);
}

// Each line a Transfer-Encoding field's value.
void check_transfer_codings(std::string_view text) {
  rules::TransferCodings codings;
  std::size_t members = 0, chunked = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view field = text.substr(0, end);
    codings.add(field);
    for (rules::ListMembers list(field); auto member = list.next();) {
      ++members;
      chunked += unicorn::equals_ignoring_case(*member, "chunked");
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  const auto fault = codings.fault();
  FUZZ_CHECK(!fault || *fault == bhttp::status::bad_request || *fault == bhttp::status::not_implemented);
  FUZZ_CHECK(!fault == (members == 0 || (members == 1 && chunked == 1)));
}

using FieldAllocator = std::pmr::polymorphic_allocator<char>;
using Parser = bhttp::request_parser<bhttp::empty_body, FieldAllocator>;

void check_head(std::string_view bytes) {
  const unicorn::http::ServerLimits limits;
  std::pmr::monotonic_buffer_resource memory(512);
  Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&memory)));
  parser.body_limit(limits.body_limit);
  parser.header_limit(limits.header_limit);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (rules::starts_head_request(bytes)) FUZZ_CHECK(bytes.starts_with("HEAD "));
  if (ec || !parser.is_header_done()) return;
  const auto& head = parser.get();

  const std::string_view target = head.target();
  FUZZ_CHECK(target.size() <= limits.header_limit);
  check_origin_form(target);
  const std::string routed = rules::origin_form(target);
  if (!target.empty() && (target.front() == '/' || has_http_scheme(target))) FUZZ_CHECK(routed.front() == '/');

  const bool has_te = head.find(bhttp::field::transfer_encoding) != head.end();
  if (const auto fault = rules::transfer_coding_fault(head); !fault) {
    // One framing, and the one Beast reads the body by.
    FUZZ_CHECK(!has_te || parser.chunked());
    FUZZ_CHECK(!(parser.chunked() && head.has_content_length()));
  } else {
    FUZZ_CHECK(has_te);
    FUZZ_CHECK(*fault == bhttp::status::bad_request || *fault == bhttp::status::not_implemented);
  }

  const auto hosts = head.count(bhttp::field::host);
  if (rules::host_is_valid(head)) {
    FUZZ_CHECK(hosts == 1 || (hosts == 0 && head.version() < 11));
    if (hosts == 1) FUZZ_CHECK(rules::authority_is_valid(head[bhttp::field::host]));
  } else {
    FUZZ_CHECK(hosts != 1 || !rules::authority_is_valid(head[bhttp::field::host]));
  }
  if (hosts == 1) check_authority(head[bhttp::field::host]);
  if (rules::closes_after_answer(head)) FUZZ_CHECK(head.version() < 11 && has_te);
  if (rules::expects_continue(head)) FUZZ_CHECK(head.version() >= 11);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_head(bytes);
  // The text rules take any bytes, also those Beast refuses in a head.
  check_origin_form(bytes);
  check_authority(bytes);
  check_list(bytes);
  check_transfer_codings(bytes);
  return 0;
}
