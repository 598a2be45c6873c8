// The route table with a fake recorder: arbitrary method, target, content
// type and body. Every answer is one of the statuses the service promises,
// carries a JSON body, and the recorder runs exactly when the answer is 200
// to POST /unicorn, with the name the body holds. The decoder, which builds
// no tree, answers every body as a tree of it reads (the same fault at the
// same place, the last of a repeated name).

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "http/app.h"
#include "util/json_text.h"

namespace bhttp = boost::beast::http;
namespace json = boost::json;
using unicorn::http::Request;

namespace {

constexpr bhttp::verb METHODS[] = {bhttp::verb::get,     bhttp::verb::post,    bhttp::verb::put,  bhttp::verb::head,
                                   bhttp::verb::delete_, bhttp::verb::options, bhttp::verb::patch};
// Common targets first, so the fuzzer reaches the body decoder often.
const char* const TARGETS[] = {"/unicorn", "/unicorn?x=1", "/unicorn/", "/healthz", "/", "/nope", "/openapi.json"};
const char* const CONTENT_TYPES[] = {
    "",           "application/json", "application/json; charset=utf-8", "application/problem+json",
    "text/plain", "application/+json"};

std::optional<std::string> recorded;
int calls = 0;

const unicorn::http::RouteTable& app() {
  static const unicorn::http::RouteTable table = unicorn::http::make_app(
      {"mysql", "mongodb", "s3", "dynamodb"}, [](const unicorn::Unicorn& u) {
        ++calls;
        recorded = u.name;
        return unicorn::UnicornResult{true, false, true, false};
      });
  return table;
}

// The body read into a tree with the route's options: the 422 reason it
// calls for, or "" when it holds a string name (set into `name`).
std::string tree_reading(const std::string& body, std::string& name) {
  json::parse_options opts;
  opts.max_depth = 256;
  boost::system::error_code ec;
  std::string where;
  const json::value doc = unicorn::parse_json(body, opts, ec, where);
  if (ec) return "not valid JSON: " + ec.message() + " at " + where;
  if (!doc.is_object()) return "must be a JSON object";
  const json::value* v = doc.get_object().if_contains("name");
  if (!v) return "member is required";
  if (!v->is_string()) return "must be a JSON string";
  name = v->get_string();
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bhttp::verb method = in.PickValueInArray(METHODS);
  std::string target = in.ConsumeBool() ? std::string(in.PickValueInArray(TARGETS)) : in.ConsumeRandomLengthString(64);
  std::string content_type = in.ConsumeBool() ? std::string(in.PickValueInArray(CONTENT_TYPES))
                                              : in.ConsumeRandomLengthString(64);
  const std::string body = in.ConsumeRemainingBytesAsString();

  recorded.reset();
  calls = 0;
  const Request req{method, target, content_type, body, !body.empty()};
  const unicorn::http::Answer answer = app().dispatch(req);
  const unsigned status = static_cast<unsigned>(answer.status);

  FUZZ_CHECK(status == 200 || status == 307 || status == 404 || status == 405 || status == 415 || status == 422);
  if (status == 307) {
    FUZZ_CHECK(!answer.location.empty() && answer.body.empty());
  } else {
    boost::system::error_code ec;
    const json::value parsed = json::parse(answer.body, ec);
    FUZZ_CHECK(!ec);
  }
  FUZZ_CHECK(status != 405 || !answer.allow.empty());

  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  const bool recording = method == bhttp::verb::post && path == "/unicorn";
  FUZZ_CHECK(calls == (recording && status == 200 ? 1 : 0));
  std::string name;
  const std::string reading = recording && !body.empty() ? tree_reading(body, name) : std::string();
  if (calls == 1) {
    FUZZ_CHECK(answer.body == R"({"mysql":true,"mongodb":false,"s3":true,"dynamodb":false})");
    FUZZ_CHECK(fuzz::is_utf8(*recorded));
    // The name came from body.name: reading the body into a tree agrees.
    FUZZ_CHECK(reading.empty() && name == *recorded);
  }
  if (recording && status == 422) {
    const json::value doc = json::parse(answer.body);
    const auto& location = doc.at("location").as_string();
    FUZZ_CHECK(location == "body" || location == "body.name");
    if (!body.empty()) FUZZ_CHECK(doc.at("reason").as_string() == reading);
  }
  return 0;
}
