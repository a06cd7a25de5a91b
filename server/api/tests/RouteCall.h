#pragma once

// Runs a request through a router the way the HTTP layer does: match, captures, handler,
// and the one answer it gives.

#include <optional>
#include <string>

#include "HttpMessage.h"
#include "Reply.h"
#include "Router.h"

namespace mx::http::testing {

struct RouteAnswer {
  bool matched = false;    // a route took the request
  bool pathKnown = false;  // some route has the path (405 rather than 404)
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

inline RouteAnswer callRoute(const core::Router& router, core::Method method, std::string path,
                             std::string contentType = {}, std::string body = {}) {
  RouteAnswer answer;
  auto match = router.match(method, path);
  answer.pathKnown = match.pathKnown;
  if (!match.route) return answer;
  answer.matched = true;
  core::Request request;
  request.method = method;
  request.path = path;
  request.target = path;
  request.params = match.params;
  if (!contentType.empty()) request.headers.set("Content-Type", contentType);
  request.body = std::move(body);
  std::optional<core::Response> response;
  match.route->handler(
      request, core::Reply([&](std::optional<core::Response> r) { response = std::move(r); }));
  if (response) {
    answer.status = response->status;
    answer.contentType = std::string(response->headers.get("Content-Type").value_or(""));
    answer.body = response->body;
  }
  return answer;
}

}  // namespace mx::http::testing
