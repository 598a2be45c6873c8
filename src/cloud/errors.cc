#include "cloud/errors.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>

namespace cloud {
namespace {

std::string decode_xml_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const auto semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::optional<unsigned long> cp;
    if (ent == "amp") {
      out.push_back('&');
    } else if (ent == "lt") {
      out.push_back('<');
    } else if (ent == "gt") {
      out.push_back('>');
    } else if (ent == "quot") {
      out.push_back('"');
    } else if (ent == "apos") {
      out.push_back('\'');
    } else if (ent.size() > 1 && ent[0] == '#') {
      try {
        cp = ent[1] == 'x' || ent[1] == 'X' ? std::stoul(std::string(ent.substr(2)), nullptr, 16)
                                             : std::stoul(std::string(ent.substr(1)), nullptr, 10);
      } catch (...) {
      }
      if (!cp || *cp > 0x10FFFF) {
        out.append(s.substr(i, semi - i + 1));
      } else if (*cp < 0x80) {
        out.push_back(static_cast<char>(*cp));
      } else if (*cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (*cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (*cp & 0x3F)));
      } else if (*cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (*cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((*cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (*cp & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (*cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((*cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((*cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (*cp & 0x3F)));
      }
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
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
  return operation_error_text(operation, *code,
                              message && !message->empty() ? *message : http_reason_phrase(status, reason));
}

std::string json_error_text(std::string_view operation, long status, std::string_view reason, std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(body, ec);
  const boost::json::object* obj = ec ? nullptr : doc.if_object();
  const boost::json::string* type = nullptr;
  if (obj) {
    if (const auto* v = obj->if_contains("__type")) type = v->if_string();
  }
  if (!type || type->empty()) return status_text(operation, status, reason);

  std::string_view code(*type);
  if (const auto colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
  if (const auto hash = code.rfind('#'); hash != std::string_view::npos) code = code.substr(hash + 1);

  std::string message;
  for (const char* key : {"message", "Message"}) {
    if (const auto* v = obj->if_contains(key); v && v->is_string()) {
      message = std::string(v->get_string());
      break;
    }
  }
  return operation_error_text(operation, code, message.empty() ? http_reason_phrase(status, reason) : message);
}

}  // namespace cloud
