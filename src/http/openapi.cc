/*
 * Completes a constant OpenAPI document with the store members and returns it as compact JSON. The
 * text holds everything except the members of UnicornResult, whose `required` and `properties` are
 * empty in it; openapi_json parses the text, fills in those two and serializes the tree. Nothing
 * is kept between calls. make_app calls it once while building the routes and serves the returned
 * text, so an exception here prevents the table from being built instead of failing a request.
 */
#include "http/openapi.h"

#include <boost/json.hpp>

namespace unicorn::http {
namespace {

// Kept as readable JSON text beside the handlers it describes; parsing it once
// both checks it and compacts it for the wire. The shapes must follow
// encode_result, fault_answer and error_answer in app.cc and routes.cc
// (tests/unit/openapi_test.cc holds the two together). UnicornResult's
// members are filled in from the store table.
constexpr const char* DOCUMENT = R"json(
{
  "openapi": "3.1.0",
  "info": {
    "title": "unicorn-service",
    "version": "1.0.0",
    "summary": "Records unicorns' names in MySQL, a document database, S3 and DynamoDB.",
    "description": "Every body is JSON. The query string plays no part in routing. A listed path other than / asked with one trailing slash is redirected (307) to the listed path, query kept; an unknown path gets 404 and a listed path asked with another method 405 with Allow, both with an Error body."
  },
  "paths": {
    "/": {
      "get": {
        "operationId": "hello",
        "summary": "Greeting",
        "responses": {
          "200": {
            "description": "The greeting.",
            "content": {"application/json": {"schema": {"type": "string", "const": "Hello World!"}}}
          }
        }
      }
    },
    "/healthz": {
      "get": {
        "operationId": "health",
        "summary": "Liveness",
        "description": "Consults no store: answers as long as the process serves HTTP.",
        "responses": {
          "200": {
            "description": "The service is up.",
            "content": {"application/json": {"schema": {"type": "string", "const": "OK"}}}
          }
        }
      }
    },
    "/unicorn": {
      "post": {
        "operationId": "createUnicorn",
        "summary": "Record a unicorn's name in every store",
        "description": "Writes the name into MySQL, the document database, S3 and DynamoDB, one after the other. A store that fails costs only its own boolean. The body is parsed as JSON when Content-Type is absent, application/json or application/*+json; members other than name are ignored.",
        "requestBody": {
          "required": true,
          "content": {
            "application/json": {"schema": {"$ref": "#/components/schemas/Unicorn"}}
          }
        },
        "responses": {
          "200": {
            "description": "Whether the name was written, per store.",
            "content": {"application/json": {"schema": {"$ref": "#/components/schemas/UnicornResult"}}}
          },
          "408": {
            "description": "The body came slower than 1 KiB/s once 2 s had passed since it began, or not within 10 s of the request's first byte. The connection is closed.",
            "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}
          },
          "413": {
            "description": "The body is larger than 1 MiB.",
            "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}
          },
          "415": {
            "description": "A declared content type other than JSON, or a content coding other than identity (the answer then carries Accept-Encoding: identity).",
            "content": {"application/json": {"schema": {"$ref": "#/components/schemas/BodyFault"}}}
          },
          "422": {
            "description": "A missing body, invalid JSON or UTF-8, a non-object, no name, or a name that is not a string. No store is touched.",
            "content": {"application/json": {"schema": {"$ref": "#/components/schemas/BodyFault"}}}
          },
          "503": {
            "description": "Every place for a recording is taken (64 running, 64 waiting; answered before the body is read), or the bodies being read would pass their 128 MiB budget (the connection is then closed). With Retry-After. No store is touched.",
            "headers": {"Retry-After": {"description": "Seconds to wait before trying again.", "schema": {"type": "integer"}}},
            "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}
          }
        }
      }
    }
  },
  "components": {
    "schemas": {
      "Unicorn": {
        "type": "object",
        "required": ["name"],
        "properties": {
          "name": {"type": "string", "description": "Any text, including the empty text."}
        }
      },
      "UnicornResult": {
        "type": "object",
        "required": [],
        "additionalProperties": false,
        "properties": {}
      },
      "BodyFault": {
        "type": "object",
        "required": ["error", "location", "reason"],
        "additionalProperties": false,
        "properties": {
          "error": {"type": "string", "enum": ["Unprocessable Entity", "Unsupported Media Type"]},
          "location": {"type": "string", "enum": ["body", "body.name"]},
          "reason": {"type": "string"}
        }
      },
      "Error": {
        "type": "object",
        "required": ["error"],
        "additionalProperties": false,
        "properties": {
          "error": {"type": "string"}
        }
      }
    }
  }
}
)json";

}  // namespace

std::string openapi_json(const std::vector<std::string>& members) {
  // Throws when DOCUMENT isn't strict JSON; a trailing comma left by an edit is enough. As the
  // tree is new on each call, `required` starts empty and can't collect members twice.
  boost::json::value doc = boost::json::parse(DOCUMENT);
  // The path is a JSON Pointer, followed key by key from the top. at_pointer throws when a key is
  // absent and as_object when the value is of another kind, so a schema renamed or moved in
  // DOCUMENT must be changed here too.
  boost::json::object& result = doc.at_pointer("/components/schemas/UnicornResult").as_object();
  // at() throws on an absent key, where operator[] would insert a null, so DOCUMENT must keep both
  // empty containers. These references point into `doc` and stay good as long as `result` itself
  // gets no new key; the loop adds only inside the two containers.
  boost::json::array& required = result.at("required").as_array();
  boost::json::object& properties = result.at("properties").as_object();
  // Members a and b give "required":["a","b"] and one boolean property each, in that order. A
  // repeated member would be listed twice in `required` but once in `properties`; make_app rules
  // that out before calling.
  for (const std::string& member : members) {
    required.emplace_back(member);
    // Both pairs of braces count: a list of pairs that each start with a string becomes an object,
    // here {"type":"boolean"}, while a single pair of braces would make the array
    // ["type","boolean"].
    properties[member] = {{"type", "boolean"}};
  }
  return boost::json::serialize(doc);
}

}  // namespace unicorn::http
