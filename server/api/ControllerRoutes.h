#pragma once

// The route tables of the HTTP controllers: rows of {method, path template, registered name}
// walked in order, each with the binder that turns the request into its handler's arguments.
// A binder that refuses the body or the path answers 400 itself and runs no handler.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ApiResponse.h"
#include "RouteBinding.h"
#include "Router.h"

namespace mx::http {

template <class Api>
struct RouteRow {
  using Binder = void (*)(Api& api, const core::Request& request, core::Reply reply);
  core::Method method;
  std::string_view path;
  std::string_view name;
  Binder bind;
};

// Registers the rows in order; every handler runs on `api`, the one instance whose overrides
// answer.
template <class Api>
void registerRoutes(core::Router& router, const std::vector<RouteRow<Api>>& rows,
                    std::shared_ptr<Api> api) {
  core::RouteOptions options;
  options.emptyLastParam = true;
  for (const RouteRow<Api>& row : rows) {
    router.add(
        {row.method}, std::string(row.path),
        [api, bind = row.bind](const core::Request& request, core::Reply reply) {
          bind(*api, request, std::move(reply));
        },
        options);
  }
}

namespace detail {

inline std::string pathText(const core::Request& request, std::string_view name) {
  return std::string(request.param(name));
}

// Calls `run` with the bound model, or answers the refusal.
template <class Model, class Run>
void withBody(const core::Request& request, const core::Reply& reply, Run&& run,
              EmptyBody empty = EmptyBody::DefaultModel) {
  auto bound = bindJsonBody<Model>(request, empty);
  if (!bound) {
    response::msg(reply, 400, bound.error);
    return;
  }
  run(std::move(*bound.value));
}

}  // namespace detail
}  // namespace mx::http
