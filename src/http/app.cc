#include "http/app.h"
#include "http/openapi.h"
#include "http/request_rules.h"
#include "util/ascii.h"
#include "util/json_text.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace unicorn::http {
namespace {

namespace json = boost::json;

constexpr std::size_t MAX_BODY_DEPTH = 256;

std::string encode_text(std::string_view text) { return json::serialize(json::string_view(text)); }

// application/json, application/problem+json, with or without parameters.
bool is_json_media_type(std::string_view content_type) {
  const std::string_view type = trim_blanks(content_type.substr(0, content_type.find(';')));
  if (equals_ignoring_case(type, "application/json")) return true;
  constexpr std::string_view app = "application/", suffix = "+json";
  return type.size() > app.size() + suffix.size() && equals_ignoring_case(type.substr(0, app.size()), app) &&
         equals_ignoring_case(type.substr(type.size() - suffix.size()), suffix);
}

// No content coding, or "identity" only: a body in gzip (or any other coding)
// would otherwise be read as JSON text.
bool is_identity_coding(std::string_view codings) {
  for (ListMembers members(codings); auto coding = members.next();)
    if (!coding->empty() && !equals_ignoring_case(*coding, "identity")) return false;
  return true;
}

// The members are written into the answer as they are: plain, none twice.
void check_members(const std::vector<std::string>& members) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& m = members[i];
    // all_of is true for an empty string, hence the separate test.
    const bool plain = !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!plain) throw std::invalid_argument("store member '" + m + "' is not [a-z0-9_]+");
    if (std::find(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i), m) !=
        members.begin() + static_cast<std::ptrdiff_t>(i))
      throw std::invalid_argument("store member '" + m + "' is listed twice");
  }
}

}  // namespace

std::string hello() { return "Hello World!"; }
std::string health() { return "OK"; }

std::variant<Unicorn, BodyFault> decode_unicorn(const Request& req) {
  if (!is_identity_coding(req.content_encoding))
    return BodyFault{bhttp::status::unsupported_media_type, "body", "content coding must be identity", "identity"};
  if (!req.content_type.empty() && !is_json_media_type(req.content_type))
    return BodyFault{bhttp::status::unsupported_media_type, "body", "content type must be application/json"};
  if (req.body.empty()) return BodyFault{bhttp::status::unprocessable_entity, "body", "a JSON body is required"};

  boost::system::error_code ec;
  // Strict JSON, UTF-8 checked. Nesting is bounded (ignored members may
  // nest, but a megabyte of brackets must not become a deep stack). Only
  // `name` is kept: a tree of the ignored members (a megabyte of `[0],`)
  // would take fifteen times the body and outlive the request in the heap.
  json::parse_options opts;
  opts.max_depth = MAX_BODY_DEPTH;
  std::string where;
  JsonMembers doc = read_json_members(req.body, opts, {"name"}, ec, where);
  if (ec)
    return BodyFault{bhttp::status::unprocessable_entity, "body", "not valid JSON: " + ec.message() + " at " + where};
  if (!doc.is_object) return BodyFault{bhttp::status::unprocessable_entity, "body", "must be a JSON object"};
  JsonMember& name = doc.members.front();
  if (!name.present) return BodyFault{bhttp::status::unprocessable_entity, "body.name", "member is required"};
  if (!name.is_string) return BodyFault{bhttp::status::unprocessable_entity, "body.name", "must be a JSON string"};
  return Unicorn{std::move(name.text)};
}

std::string encode_result(const std::vector<std::string>& members, const UnicornResult& r) {
  std::string out;
  out.reserve(2 + members.size() * 16);
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += members[i];  // needs no escaping (check_members)
    // The condition is (i < r.size() && r[i]), and both literals begin with the key's closing
    // quote. Members a and b with the single result true give {"a":true,"b":false}.
    out += i < r.size() && r[i] ? "\":true" : "\":false";
  }
  out += '}';
  return out;
}

Answer fault_answer(const BodyFault& fault) {
  json::object o;
  o["error"] = fault.status == bhttp::status::unsupported_media_type ? "Unsupported Media Type"
                                                                     : "Unprocessable Entity";
  o["location"] = fault.location;
  o["reason"] = fault.reason;
  Answer answer = json_answer(json::serialize(o), fault.status);
  if (!fault.accept_encoding.empty()) answer.fields.emplace_back(bhttp::field::accept_encoding, fault.accept_encoding);
  return answer;
}

RouteTable make_app(std::vector<std::string> members, Recorder create_unicorn) {
  check_members(members);
  RouteTable app;
  app.add(
      bhttp::verb::get, "/", [](const Request&) { return json_answer(encode_text(hello())); }, false);
  app.add(
      bhttp::verb::get, "/healthz", [](const Request&) { return json_answer(encode_text(health())); }, false);
  // Built here, not on the first request, so a broken document stops start-up.
  std::string doc = openapi_json(members);
  // This move empties `members`, so openapi_json has to read it first. The route keeps add's
  // default of blocking, which gets it a worker thread and the request's body. Several workers may
  // run the handler at once, so create_unicorn must allow concurrent calls, and its results must
  // come in the order of `members`.
  app.add(bhttp::verb::post, "/unicorn",
          [members = std::move(members), create_unicorn = std::move(create_unicorn)](const Request& req) {
            auto decoded = decode_unicorn(req);
            if (auto* fault = std::get_if<BodyFault>(&decoded)) return fault_answer(*fault);
            return json_answer(encode_result(members, create_unicorn(std::get<Unicorn>(decoded))));
          });
  app.add(
      bhttp::verb::get, "/openapi.json", [doc = std::move(doc)](const Request&) { return json_answer(doc); }, false);
  return app;
}

}  // namespace unicorn::http
