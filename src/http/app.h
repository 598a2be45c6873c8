#pragma once
// The service's routes: the greeting, the liveness answer and the recording
// request, with the decoding of its body into Unicorn and the encoding of
// UnicornResult.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "http/routes.h"
#include "recording/create_unicorn.h"

namespace unicorn::http {

std::string hello();   // "Hello World!"
std::string health();  // "OK"; consults nothing

// Why a POST /unicorn body was refused: where in the body, and why.
struct BodyFault {
  bhttp::status status = bhttp::status::unprocessable_entity;
  std::string location;  // "body" or "body.name"
  std::string reason;
  std::string accept_encoding = {};  // Accept-Encoding of a 415 for a content coding
};

// A body is parsed when its content type is absent or JSON (application/json
// or application/*+json) and it carries no content coding but "identity";
// another declared type or coding is refused with 415.
std::variant<Unicorn, BodyFault> decode_unicorn(const Request& req);

std::string encode_result(const UnicornResult& result);
Answer fault_answer(const BodyFault& fault);

using Recorder = std::function<UnicornResult(const Unicorn&)>;

// The route table in its fixed order: GET /, GET /healthz, POST /unicorn,
// GET /openapi.json.
RouteTable make_app(Recorder create_unicorn);

}  // namespace unicorn::http
