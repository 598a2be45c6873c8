#pragma once
// The rules a request head is held to before it is routed: what its target is
// routed by, which Host and which framing it may have. Pure functions of the
// head's text (no I/O, no state), safe from any thread. The `Head` templates
// take a Beast request header (any field allocator).

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "util/ascii.h"

namespace unicorn::http {

namespace bhttp = boost::beast::http;

// The members of a comma-separated field value, one by one, each without the
// blanks (SP, HTAB) around it, empty ones included: "a, ,b," is "a", "", "b",
// "", and "" is one empty member.
//
//   for (ListMembers members(value); auto member = members.next();) ...
class ListMembers {
 public:
  explicit ListMembers(std::string_view list) : rest_(list) {}
  // The next member, or nullopt after the last.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// `text` without the blanks (SP, HTAB) at either end.
std::string_view trim_blanks(std::string_view text);

// What a request is routed (and logged) by. An absolute-form target
// (http://host/path?query, as sent to proxies) of http or https becomes its
// path and query, "/" when it has none; one of another scheme (routed
// nowhere) loses only its userinfo; any other target is taken as it stands.
// The result is never longer than `target`, never holds the userinfo of an
// absolute-form target, and is its own origin form.
std::string origin_form(std::string_view target);

// host[:port]: an IP literal in brackets (an IPv6 address, optionally with a
// zone after '%'), or a reg-name (IPv4 included) of unreserved, sub-delims
// and %XX; the port of digits only, possibly none. Empty is allowed (a
// request with no authority).
bool authority_is_valid(std::string_view authority);

// The Host rule: exactly one Host field, host[:port], in an HTTP/1.1 request;
// at most one in HTTP/1.0. A head that breaks it is answered 400 and closed.
template <class Head>
bool host_is_valid(const Head& head) {
  auto [first, last] = head.equal_range(bhttp::field::host);
  if (first == last) return head.version() < 11;
  if (std::next(first) != last) return false;
  return authority_is_valid(first->value());
}

// The framing of a body sent with Transfer-Encoding, decided once: the
// codings of every Transfer-Encoding field, in order, must be exactly
// "chunked" (any case). Chunked more than once, not last, or absent leaves
// the body's end unknown: 400. Other codings before a final chunked are ones
// this server does not decode: 501.
class TransferCodings {
 public:
  // One Transfer-Encoding field's value.
  void add(std::string_view field_value);
  // nullopt when the codings added are exactly "chunked" (or none was
  // added); otherwise the status the request is refused with.
  std::optional<bhttp::status> fault() const;

 private:
  std::size_t codings_ = 0;
  std::size_t chunked_ = 0;
  bool chunked_last_ = false;
};

// The head's Transfer-Encoding fault, as TransferCodings::fault(): nullopt
// when it has no Transfer-Encoding or exactly "chunked". A head with a fault
// is refused and its connection closed.
template <class Head>
std::optional<bhttp::status> transfer_coding_fault(const Head& head) {
  TransferCodings codings;
  for (auto [it, last] = head.equal_range(bhttp::field::transfer_encoding); it != last; ++it) codings.add(it->value());
  return codings.fault();
}

// An HTTP/1.0 message with Transfer-Encoding: its framing is not to be
// trusted past this request, so its connection closes after the answer.
template <class Head>
bool closes_after_answer(const Head& head) {
  return head.version() < 11 && head.find(bhttp::field::transfer_encoding) != head.end();
}

// The client waits for "100 Continue" before it sends the body: HTTP/1.1 and
// Expect: 100-continue (HTTP/1.0 clients send the body anyway).
template <class Head>
bool expects_continue(const Head& head) {
  const auto it = head.find(bhttp::field::expect);
  return it != head.end() && head.version() >= 11 && equals_ignoring_case(it->value(), "100-continue");
}

// Whether the first bytes of a request that could not be parsed start a
// HEAD request line, whose answer must have no body.
bool starts_head_request(std::string_view first_bytes);

}  // namespace unicorn::http
