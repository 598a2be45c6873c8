#pragma once
// The route table and request dispatch, independent of any socket: a request
// (method, target, content type, body) maps to an Answer.

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unicorn::http {

namespace bhttp = boost::beast::http;

struct Answer {
  bhttp::status status = bhttp::status::ok;
  std::string body;                                          // JSON unless content_type says otherwise
  std::string content_type;                                  // empty: application/json
  std::string allow;                                         // Allow header of a 405, else empty
  std::string location;                                      // Location header of a 307, else empty
  std::vector<std::pair<bhttp::field, std::string>> fields;  // further header fields

  friend bool operator==(const Answer&, const Answer&) = default;
};

struct Request {
  bhttp::verb method;
  std::string_view target;        // origin-form, query string included
  std::string_view content_type;  // empty when absent
  std::string_view body;
  bool has_body = false;                   // a body (even an empty one) was declared
  std::string_view content_encoding = {};  // Content-Encoding, empty when absent
};

// A handler decodes the body it needs, runs, and encodes its value as JSON.
// It may be blocking; it runs on a worker thread.
using Invoker = std::function<Answer(const Request&)>;

// A GET route also answers HEAD: the server sends the GET answer's head
// (Content-Length included) without its body.
struct Route {
  bhttp::verb method;
  std::string path;
  Invoker invoke;
  // Blocking handlers run on the worker pool; the others (constant answers)
  // run where the request was read, so they answer even when every worker
  // waits on a store. Only a blocking route is given the request's body: for
  // the others the server drops it as it arrives (Request::body is empty).
  bool blocking = true;
};

class RouteTable {
 public:
  void add(bhttp::verb method, std::string path, Invoker invoke, bool blocking = true);
  const std::vector<Route>& routes() const { return routes_; }

  // The route for `method` and `target`, or null when the answer doesn't need
  // a handler (404, 405 or 307), which is then filled into `answer`.
  const Route* match(const Request& req, Answer& answer) const;

  // Matches and runs the handler when there is one.
  Answer dispatch(const Request& req) const;

 private:
  std::vector<Route> routes_;
};

inline Answer json_answer(std::string body, bhttp::status status = bhttp::status::ok) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Small JSON error body {"error": text} for 4xx answers.
Answer error_answer(bhttp::status status, std::string_view message);

}  // namespace unicorn::http
