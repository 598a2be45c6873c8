#pragma once
// The OpenAPI 3.1 description of the service's routes (GET /, GET /healthz,
// POST /unicorn), served as GET /openapi.json. The route itself is left out
// of the document.

#include <string>

namespace unicorn::http {

// The document as compact JSON text. Built on first use and immutable
// afterwards; safe to call from any thread.
const std::string& openapi_json();

}  // namespace unicorn::http
