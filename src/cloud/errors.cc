#include "cloud/errors.h"

#include <boost/json/parse_options.hpp>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>

#include "cloud/text.h"
#include "util/json_text.h"
#include "util/redaction.h"

namespace unicorn::cloud {
namespace {

// Case-insensitive search for an ASCII `needle`.
std::size_t find_nocase(std::string_view hay, std::string_view needle) {
  const auto* const it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                                     [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

std::optional<std::string> xml_element(std::string_view xml, std::string_view tag) {
  std::string open(1, '<');
  open.append(tag).push_back('>');
  std::string close("</");
  close.append(tag).push_back('>');
  const auto b = xml.find(open);
  if (b == std::string_view::npos) return std::nullopt;
  const auto e = xml.find(close, b + open.size());
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view text = xml.substr(b + open.size(), e - b - open.size());
  if (text.starts_with("<![CDATA[") && text.ends_with("]]>")) return std::string(text.substr(9, text.size() - 12));
  return decode_xml_text(text);
}

std::string status_text(std::string_view operation, long status, std::string_view reason) {
  return operation_error_text(operation, std::to_string(status), http_reason_phrase(status, reason));
}

}  // namespace

std::string without_signing_details(std::string_view message) {
  std::size_t cut = message.size();
  for (std::string_view marker :
       {"The Canonical String for this request should have been", "The String-to-Sign should have been"}) {
    cut = std::min(cut, find_nocase(message, marker));
  }
  std::string_view kept = message.substr(0, cut);
  while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.back()))) kept.remove_suffix(1);
  return std::string(kept);
}

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag) {
  return xml_element(xml, tag);
}

std::string http_reason_phrase(long status, std::string_view fallback) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: break;
  }
  return fallback.empty() ? std::string("Unknown") : std::string(fallback);
}

std::string operation_error_text(std::string_view operation, std::string_view code, std::string_view message) {
  return "An error occurred (" + std::string(code) + ") when calling the " + std::string(operation) +
         " operation: " + std::string(message);
}

std::string xml_error_text(std::string_view operation, long status, std::string_view reason, std::string_view body) {
  const auto error_start = body.find("<Error>");
  if (error_start == std::string_view::npos) return status_text(operation, status, reason);
  const std::string_view error = body.substr(error_start);
  const auto code = xml_element(error, "Code");
  if (!code || code->empty()) return status_text(operation, status, reason);
  const auto message = xml_element(error, "Message");
  const std::string said = message ? without_signing_details(*message) : std::string();
  return operation_error_text(operation, *code, !said.empty() ? said : http_reason_phrase(status, reason));
}

std::string json_error_text(std::string_view operation, long status, std::string_view reason, std::string_view body) {
  // Only the three members are kept, not a tree of the body (up to fifteen
  // times its size: a megabyte of tiny arrays).
  boost::system::error_code ec;
  std::string where;
  unicorn::JsonMembers doc = unicorn::read_json_members(body, {}, {"__type", "message", "Message"}, ec, where);
  if (ec || !doc.is_object || !doc.members[0].is_string || doc.members[0].text.empty())
    return status_text(operation, status, reason);

  std::string_view code(doc.members[0].text);
  if (const auto colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
  if (const auto hash = code.rfind('#'); hash != std::string_view::npos) code = code.substr(hash + 1);

  std::string message;
  for (const unicorn::JsonMember* m : {&doc.members[1], &doc.members[2]}) {
    if (m->is_string) {
      message = without_signing_details(m->text);
      break;
    }
  }
  return operation_error_text(operation, code, message.empty() ? http_reason_phrase(status, reason) : message);
}

}  // namespace unicorn::cloud
