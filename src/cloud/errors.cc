#include "cloud/errors.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "cloud/text.h"
#include "cloud/url.h"

namespace cloud {
namespace {

// Shorter secrets are masked only where they stand alone, and those under
// MIN_SECRET_MASKED not at all: no text could be kept free of them.
constexpr std::size_t MIN_SECRET_MASKED_ANYWHERE = 8;
constexpr std::size_t MIN_SECRET_MASKED = 4;
constexpr std::string_view MASK = "****";

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `secret` is at `i` in `text` and is to be masked there: anywhere
// when long enough, else only where it stands alone.
bool is_masked_at(std::string_view text, std::size_t i, std::string_view secret) {
  if (text.substr(i, secret.size()) != secret) return false;
  if (secret.size() >= MIN_SECRET_MASKED_ANYWHERE) return true;
  const std::size_t end = i + secret.size();
  return (i == 0 || !is_alnum(text[i - 1]) || !is_alnum(secret.front())) &&
         (end == text.size() || !is_alnum(text[end]) || !is_alnum(secret.back()));
}

// Case-insensitive search for an ASCII `needle`.
std::size_t find_nocase(std::string_view hay, std::string_view needle) {
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                              [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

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

Secrets& Secrets::add(std::string_view value) {
  if (value.size() < MIN_SECRET_MASKED) return *this;
  const auto insert = [this](std::string v) {
    if (std::find(values_.begin(), values_.end(), v) != values_.end()) return;
    const auto at = std::find_if(values_.begin(), values_.end(), [&](const std::string& w) { return w.size() < v.size(); });
    values_.insert(at, std::move(v));
  };
  insert(std::string(value));
  insert(uri_encode(value, false));
  return *this;
}

Secrets& Secrets::add(const Credentials& credentials) {
  return add(credentials.secret_access_key).add(credentials.session_token);
}

std::string bounded_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t keep = max;
  // Back to the start of a UTF-8 sequence: a continuation byte is 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80 && max - keep < 3) --keep;
  return std::string(text.substr(0, keep)) + " ... (cut: " + std::to_string(text.size()) + " bytes in all)";
}

std::string Secrets::redact(std::string_view text) const {
  return bounded_text(mask(text));
}

std::string Secrets::mask(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto hit = std::find_if(values_.begin(), values_.end(),
                                  [&](const std::string& v) { return is_masked_at(text, i, v); });
    if (hit != values_.end()) {
      out += MASK;
      i += hit->size();
    } else {
      out += text[i++];
    }
  }
  // A secret that holds the mask itself can be made anew by masking
  // ("ab****cd" in "abab****cdcd"); such a text is withheld whole, by the
  // first stand-in that shows no secret either.
  const auto shows_secret = [this](std::string_view t) {
    return std::any_of(values_.begin(), values_.end(), [&](const std::string& v) {
      for (std::size_t i = t.find(v); i != std::string_view::npos; i = t.find(v, i + 1)) {
        if (is_masked_at(t, i, v)) return true;
      }
      return false;
    });
  };
  if (!shows_secret(out)) return out;
  for (std::string_view stand_in : {"(text withheld: it quotes a credential)", "****"}) {
    if (!shows_secret(stand_in)) return std::string(stand_in);
  }
  return std::string();
}

std::string without_signing_details(std::string_view message) {
  std::size_t cut = message.size();
  for (std::string_view marker : {"The Canonical String for this request should have been",
                                  "The String-to-Sign should have been"}) {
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
      message = without_signing_details(v->get_string());
      break;
    }
  }
  return operation_error_text(operation, code, message.empty() ? http_reason_phrase(status, reason) : message);
}

}  // namespace cloud
