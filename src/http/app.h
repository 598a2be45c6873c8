#pragma once
// The service's routes: the greeting, the liveness answer and the recording
// request, with the decoding of its body into Unicorn and the encoding of
// UnicornResult.
//
// `members` is the answer's keys in order, one per store of the table
// (store_members in create_unicorn.h).

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// {"<member>":true|false,...}, one per entry of `members`; `result` has as
// many (a missing one answers false).
std::string encode_result(const std::vector<std::string>& members, const UnicornResult& result);
Answer fault_answer(const BodyFault& fault);

using Recorder = std::function<UnicornResult(const Unicorn&)>;

// The route table in its fixed order: GET /, GET /healthz, POST /unicorn,
// GET /openapi.json. Throws std::invalid_argument when `members` has an empty
// or repeated member, or one with a character outside [a-z0-9_].
RouteTable make_app(std::vector<std::string> members, Recorder create_unicorn);

}  // namespace unicorn::http
