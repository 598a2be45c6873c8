// Error texts from S3 XML and DynamoDB JSON error bodies: any body, status
// and reason give one text in the SDKs' shape, naming the operation. A JSON
// body, read without a tree, gives the text its tree calls for.

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/errors.h"
#include "fuzz_check.h"

namespace {

// The error text as read from a tree of the body.
std::string tree_text(long status, const std::string& reason, const std::string& body) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(body, ec);
  const boost::json::object* obj = ec ? nullptr : doc.if_object();
  const boost::json::value* type = obj ? obj->if_contains("__type") : nullptr;
  if (!type || !type->is_string() || type->get_string().empty())
    return unicorn::cloud::operation_error_text("PutItem", std::to_string(status),
                                                unicorn::cloud::http_reason_phrase(status, reason));
  std::string_view code(type->get_string());
  if (const auto colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
  if (const auto hash = code.rfind('#'); hash != std::string_view::npos) code = code.substr(hash + 1);
  std::string message;
  for (const char* key : {"message", "Message"}) {
    if (const auto* v = obj->if_contains(key); v && v->is_string()) {
      message = unicorn::cloud::without_signing_details(v->get_string());
      break;
    }
  }
  return unicorn::cloud::operation_error_text(
      "PutItem", code, message.empty() ? unicorn::cloud::http_reason_phrase(status, reason) : message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const long status = in.ConsumeIntegralInRange<long>(100, 599);
  const std::string reason = in.ConsumeRandomLengthString(32);
  const bool xml = in.ConsumeBool();
  const std::string body = in.ConsumeRemainingBytesAsString();

  const std::string text = xml ? unicorn::cloud::xml_error_text("PutObject", status, reason, body)
                               : unicorn::cloud::json_error_text("PutItem", status, reason, body);
  FUZZ_CHECK(text.starts_with("An error occurred ("));
  FUZZ_CHECK(text.find(xml ? ") when calling the PutObject operation: " : ") when calling the PutItem operation: ") !=
             std::string::npos);
  // A body without an error element says nothing: the status stands in.
  if (!xml) FUZZ_CHECK(text == tree_text(status, reason, body));
  if (xml && body.find("<Error>") == std::string::npos)
    FUZZ_CHECK(text.starts_with("An error occurred (" + std::to_string(status) + ")"));
  return 0;
}
