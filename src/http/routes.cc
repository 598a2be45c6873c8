/*
 * Picks the route for a request by its path, cut at the first '?', and its method. When no route
 * takes it, match writes the answer itself: 405 for a listed path, 307 for one extra trailing
 * slash, else 404. The returned pointer leads into routes_, which add may reallocate, so every add
 * must come before requests are served.
 */
#include "http/routes.h"

#include <boost/json.hpp>

#include <algorithm>

namespace unicorn::http {

void RouteTable::add(bhttp::verb method, std::string path, Invoker invoke, bool blocking) {
  routes_.push_back(Route{method, std::move(path), std::move(invoke), blocking});
}

const Route* RouteTable::match(const Request& req, Answer& answer) const {
  std::string_view target = req.target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q);
    target = target.substr(0, q);
  }

  std::string allow;
  for (const Route& r : routes_) {
    if (r.path != target) continue;
    // Other methods of this path are gathered only until one fits; POST to "/healthz" ends with
    // "GET, HEAD".
    if (r.method == req.method || (r.method == bhttp::verb::get && req.method == bhttp::verb::head)) return &r;
    if (!allow.empty()) allow += ", ";
    allow += std::string(bhttp::to_string(r.method));
    if (r.method == bhttp::verb::get) allow += ", HEAD";
  }
  if (!allow.empty()) {
    answer = error_answer(bhttp::status::method_not_allowed, "Method Not Allowed");
    answer.allow = std::move(allow);
    return nullptr;
  }

  // A listed path (other than "/") asked with one trailing slash added.
  if (target.size() > 1 && target.back() == '/') {
    std::string_view bare = target.substr(0, target.size() - 1);
    for (const Route& r : routes_) {
      // "//" is not redirected to "/", so it gets 404.
      if (r.path != "/" && r.path == bare) {
        answer = Answer{};
        answer.status = bhttp::status::temporary_redirect;
        // "/unicorn/?a=1" becomes "/unicorn?a=1"; `query` still has its '?'.
        answer.location = std::string(bare) + std::string(query);
        return nullptr;
      }
    }
  }
  answer = error_answer(bhttp::status::not_found, "Not Found");
  return nullptr;
}

Answer RouteTable::dispatch(const Request& req) const {
  Answer answer;
  if (const Route* r = match(req, answer)) return r->invoke(req);
  return answer;
}

Answer error_answer(bhttp::status status, std::string_view message) {
  boost::json::object o;
  o["error"] = message;
  return json_answer(boost::json::serialize(o), status);
}

}  // namespace unicorn::http
