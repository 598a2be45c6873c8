#pragma once
// The OpenAPI 3.1 description of the service's routes (GET /, GET /healthz,
// POST /unicorn), served as GET /openapi.json. The route itself is left out
// of the document.

#include <string>
#include <vector>

namespace unicorn::http {

// The document as compact JSON text; the recording's answer has `members`
// (the answer's keys, in order), each a boolean.
std::string openapi_json(const std::vector<std::string>& members);

}  // namespace unicorn::http
