// The request-head rules: the target a request is routed by, Host, the
// framing of a body, each on its own and on heads Beast has parsed as the
// server parses them (header only, the server's header limit).

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_rules.h"
#include "http/server.h"

namespace {

namespace bhttp = boost::beast::http;
using unicorn::http::authority_is_valid;
using unicorn::http::ListMembers;
using unicorn::http::origin_form;
using unicorn::http::TransferCodings;

using HeadParser = bhttp::request_parser<bhttp::empty_body>;

// `raw` parsed as far as the end of its head; null when Beast refuses it.
std::unique_ptr<HeadParser> parse_head(std::string_view raw) {
  auto parser = std::make_unique<HeadParser>();
  parser->header_limit(unicorn::http::ServerLimits{}.header_limit);
  boost::system::error_code ec;
  parser->put(boost::asio::buffer(raw.data(), raw.size()), ec);
  if (ec || !parser->is_header_done()) return nullptr;
  return parser;
}

std::vector<std::string> members_of(std::string_view list) {
  std::vector<std::string> out;
  for (ListMembers members(list); auto member = members.next();) out.emplace_back(*member);
  return out;
}

TEST(RequestRules, ListMembers) {
  static const struct {
    const char* name;
    std::string_view list;
    std::vector<std::string> members;
  } cases[] = {
      {"one", "chunked", {"chunked"}},
      {"empty is one empty member", "", {""}},
      {"blanks around members go", " gzip ,\tchunked\t", {"gzip", "chunked"}},
      {"blanks inside stay", "a b , c", {"a b", "c"}},
      {"an empty member between", "a,,b", {"a", "", "b"}},
      {"an empty member after the last comma", "chunked,", {"chunked", ""}},
      {"a blank member", "chunked, ", {"chunked", ""}},
      {"a comma alone is two", ",", {"", ""}},
      {"other bytes are kept", "a\r\n b;q=1", {"a\r\n b;q=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(members_of(c.list), c.members) << c.name;
}

TEST(RequestRules, TrimBlanks) {
  EXPECT_EQ(unicorn::http::trim_blanks(" \t a b\t "), "a b");
  EXPECT_EQ(unicorn::http::trim_blanks(" \t "), "");
  EXPECT_EQ(unicorn::http::trim_blanks("\ra\n"), "\ra\n");
}

TEST(RequestRules, EqualsIgnoringCase) {
  static const struct {
    std::string_view a, b;
    bool equal;
  } cases[] =
      {
          {"chunked", "CHUNKED", true}, {"chunkeD", "chunked", true},  {"", "", true},
          {"chunked", "chunke", false}, {"chunked", "chunkex", false}, {"\xc3\xa9", "\xc3\x89", false},
          {"[@", "{`", false},  // beside the letters, 0x20 apart
      };
  for (const auto& c : cases) {
    // In buffers of their exact size, so that the sanitizer build sees a read past either.
    const auto a = std::make_unique<char[]>(c.a.size());
    const auto b = std::make_unique<char[]>(c.b.size());
    std::copy(c.a.begin(), c.a.end(), a.get());
    std::copy(c.b.begin(), c.b.end(), b.get());
    EXPECT_EQ(unicorn::equals_ignoring_case({a.get(), c.a.size()}, {b.get(), c.b.size()}), c.equal)
        << c.a << " " << c.b;
  }
}

TEST(RequestRules, OriginForm) {
  static const struct {
    const char* name;
    std::string_view target;
    std::string_view routed;
  } cases[] = {
      {"origin form as it stands", "/healthz?x=1", "/healthz?x=1"},
      {"empty", "", ""},
      {"asterisk form", "*", "*"},
      {"neither form", "healthz", "healthz"},
      {"a colon but no ://", "http:/healthz", "http:/healthz"},
      {"absolute form", "http://a.example/healthz", "/healthz"},
      {"https, any case, port and query", "HTTPS://a.example:443/healthz?x=1", "/healthz?x=1"},
      {"a trailing slash kept", "http://a.example/healthz/?q", "/healthz/?q"},
      {"no path", "http://a.example", "/"},
      {"a query but no path", "http://a.example?x=1", "/?x=1"},
      {"a fragment but no path", "http://a.example#f", "/#f"},
      {"userinfo of http", "http://user:hunter2@a/x", "/x"},
      {"userinfo of another scheme", "ftp://user:hunter2@a/x", "ftp://a/x"},
      {"userinfo of another scheme, no path", "ftp://user:hunter2@a", "ftp://a"},
      {"the last @ of the authority ends the userinfo", "ftp://u@v@b/x", "ftp://b/x"},
      {"an @ in another scheme's path stays", "ftp://a/x@y", "ftp://a/x@y"},
      {"another scheme without userinfo", "ftp://a/x{y}", "ftp://a/x{y}"},
      {"8-bit path of http", "http://user:hunter2@a/z\xc3\xbcrich|", "/z\xc3\xbcrich|"},
  };
  for (const auto& c : cases) {
    const std::string routed = origin_form(c.target);
    EXPECT_EQ(routed, c.routed) << c.name;
    EXPECT_EQ(origin_form(routed), routed) << c.name;
    EXPECT_LE(routed.size(), c.target.size()) << c.name;
    EXPECT_EQ(routed.find("hunter2"), std::string::npos) << c.name;
  }
}

TEST(RequestRules, Authority) {
  static const struct {
    const char* name;
    std::string_view authority;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"name", "a.example", true},
      {"name and port", "a.example:8080", true},
      {"empty port", "a:", true},
      {"IPv4 and port", "127.0.0.1:8080", true},
      {"IPv6 literal", "[::1]", true},
      {"IPv6 literal and port", "[::1]:8080", true},
      {"IPv6 literal, empty port", "[::1]:", true},
      {"IPv4-mapped IPv6 literal", "[::ffff:127.0.0.1]", true},
      {"IPv6 literal with a zone", "[fe80::1%25eth0]:80", true},
      {"percent-encoded name", "a%41b", true},
      {"sub-delims and unreserved", "a-b._~!$&'()*+,;=", true},
      {"port not digits", "x:abc", false},
      {"two ports", "x:1:2", false},
      {"IPv6 literal not closed", "[::1", false},
      {"IPv6 literal of non-hex", "[zz::1]:80", false},
      {"IPv6 literal empty", "[]", false},
      {"IPv4 in brackets", "[127.0.0.1]", false},
      {"IPv6 literal unbracketed", "::1", false},
      {"IPv6 literal then junk", "[::1]x", false},
      {"IPv6 literal, port not digits", "[::1]:8o", false},
      {"NUL in an IPv6 literal", std::string_view("[::1\0x]", 7), false},
      {"bracket in a name", "a]b", false},
      {"broken percent-encoding", "a%4", false},
      {"percent-encoding not hex", "a%4g", false},
      {"space", "a b", false},
      {"tab", "a\tb", false},
      {"slash", "a/b", false},
      {"userinfo", "u@a", false},
      {"8-bit byte", "a\xff", false},
      {"NUL", std::string_view("a\0", 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(authority_is_valid(c.authority), c.valid) << c.name;
}

TEST(RequestRules, HostOfAHead) {
  static const struct {
    const char* name;
    std::string_view head;
    bool valid;
  } cases[] = {
      {"HTTP/1.1 with Host", "GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", true},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", true},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", true},
      {"absolute form with Host", "GET http://a.example/healthz HTTP/1.1\r\nHost: a.example\r\n\r\n", true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", false},
      {"absolute form without Host", "GET http://a.example/healthz HTTP/1.1\r\n\r\n", false},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false},
      {"two equal Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", false},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", false},
      {"Host not host[:port]", "GET / HTTP/1.1\r\nHost: x:1:2\r\n\r\n", false},
      {"Host in HTTP/1.0 still checked", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const auto parser = parse_head(c.head);
    ASSERT_TRUE(parser) << c.name;
    EXPECT_EQ(unicorn::http::host_is_valid(parser->get()), c.valid) << c.name;
  }
}

// (case, the values of the Transfer-Encoding fields in order, the status the
// request is refused with; 0: accepted as chunked)
const struct {
  const char* name;
  std::vector<std::string_view> fields;
  unsigned fault;
} TRANSFER_CODINGS[] = {
    {"chunked", {"chunked"}, 0},
    {"chunked in capitals", {"CHUNKED"}, 0},
    {"chunked with blanks around", {" \tchunked\t "}, 0},
    {"chunked twice in one field", {"chunked, chunked"}, 400},
    {"chunked, gzip, chunked", {"chunked, gzip, chunked"}, 400},
    {"chunked not last", {"chunked, gzip"}, 400},
    {"chunked then gzip in two fields", {"chunked", "gzip"}, 400},
    {"gzip alone", {"gzip"}, 400},
    {"identity", {"identity"}, 400},
    {"empty", {""}, 400},
    {"chunked and an empty member", {"chunked,"}, 400},
    {"an empty member and chunked", {",chunked"}, 501},
    {"chunked then chunked in two fields", {"chunked", "chunked"}, 400},
    {"chunked with a parameter", {"chunked;q=1"}, 400},
    {"a quoted chunked", {"\"chunked\""}, 400},
    {"obs-fold before chunked", {"x\r\n chunked"}, 400},
    {"gzip then chunked", {"gzip, chunked"}, 501},
    {"deflate then chunked", {"deflate, chunked"}, 501},
    {"gzip then chunked in two fields", {"gzip", "chunked"}, 501},
};

TEST(RequestRules, TransferCodings) {
  EXPECT_EQ(TransferCodings().fault(), std::nullopt) << "no Transfer-Encoding";
  for (const auto& c : TRANSFER_CODINGS) {
    TransferCodings codings;
    for (const auto field : c.fields) codings.add(field);
    const auto fault = codings.fault();
    EXPECT_EQ(fault ? static_cast<unsigned>(*fault) : 0, c.fault) << c.name;
  }
}

// What Beast frames as chunked is what the rule takes; what Beast refuses the
// rule would refuse too, so refusing it earlier changes no answer but its
// reason.
TEST(RequestRules, TransferCodingsOfAHead) {
  for (const auto& c : TRANSFER_CODINGS) {
    std::string head = "POST /unicorn HTTP/1.1\r\nHost: x\r\n";
    for (const auto field : c.fields) head.append("Transfer-Encoding: ").append(field).append("\r\n");
    head += "\r\n";
    const auto parser = parse_head(head);
    if (!parser) {
      EXPECT_NE(c.fault, 0u) << c.name << ": Beast refuses a framing the rule takes";
      continue;
    }
    const auto fault = unicorn::http::transfer_coding_fault(parser->get());
    EXPECT_EQ(fault ? static_cast<unsigned>(*fault) : 0, c.fault) << c.name;
    if (!fault) {
      EXPECT_TRUE(parser->chunked()) << c.name;
    }
  }
  const auto plain = parse_head("POST /unicorn HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(unicorn::http::transfer_coding_fault(plain->get()), std::nullopt);
}

TEST(RequestRules, ConnectionAndContinue) {
  static const struct {
    const char* name;
    std::string_view head;
    bool closes;
    bool continues;
  } cases[] = {
      {"HTTP/1.1, chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
      {"HTTP/1.0, chunked", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       false},
      {"HTTP/1.0, a length", "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n", false, false},
      {"HTTP/1.1, 100-continue", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
       false, true},
      {"100-continue in capitals", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-Continue\r\n\r\n",
       false, true},
      {"HTTP/1.0, 100-continue", "POST / HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", false, false},
      {"another expectation", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue, x\r\n\r\n",
       false, false},
  };
  for (const auto& c : cases) {
    const auto parser = parse_head(c.head);
    ASSERT_TRUE(parser) << c.name;
    EXPECT_EQ(unicorn::http::closes_after_answer(parser->get()), c.closes) << c.name;
    EXPECT_EQ(unicorn::http::expects_continue(parser->get()), c.continues) << c.name;
  }
}

TEST(RequestRules, StartsHeadRequest) {
  EXPECT_TRUE(unicorn::http::starts_head_request("HEAD / HTTP/1.1\r\n"));
  EXPECT_TRUE(unicorn::http::starts_head_request("HEAD "));
  EXPECT_FALSE(unicorn::http::starts_head_request("HEAD"));
  EXPECT_FALSE(unicorn::http::starts_head_request("HEADS / HTTP/1.1"));
  EXPECT_FALSE(unicorn::http::starts_head_request("head / HTTP/1.1"));
  EXPECT_FALSE(unicorn::http::starts_head_request("GET / HTTP/1.1"));
  EXPECT_FALSE(unicorn::http::starts_head_request(""));
}

}  // namespace
