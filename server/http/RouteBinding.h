#pragma once

// How the controllers' route tables turn a request into handler arguments: a JSON body model
// that is read whole or refused, the settings body as a member map, and the integer path
// value read the way std::stoi reads it.

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "HttpMessage.h"

namespace mx::http {

// What an empty body stands for: the default model, or an empty object read like any other
// (for a body whose required member must be sent).
enum class EmptyBody { DefaultModel, ReadAsObject };

// A body bound for a handler: the value, or the text the 400 carries.
template <class Value>
struct BoundBody {
  std::optional<Value> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};

// Runs `read` on the body's JSON object. A non-empty body must be declared JSON, parse, be
// an object and be read without an exception; otherwise the refusal's text is returned and
// nothing that `read` did counts. An empty body runs nothing, or `read` on {}.
std::optional<std::string> readJsonObjectBody(
    const core::Request& request, const std::function<void(const nlohmann::json&)>& read,
    EmptyBody empty = EmptyBody::DefaultModel);

template <class Model>
BoundBody<Model> bindJsonBody(const core::Request& request,
                              EmptyBody empty = EmptyBody::DefaultModel) {
  Model model{};
  auto error = readJsonObjectBody(
      request, [&model](const nlohmann::json& object) { from_json(object, model); }, empty);
  if (error) return {std::nullopt, std::move(*error)};
  return {std::move(model), {}};
}

// The members of the body's JSON object by name; an empty body gives an empty map.
BoundBody<std::map<std::string, nlohmann::json>> bindJsonMembers(const core::Request& request);

inline constexpr std::string_view kIndexError = "index must be a 32-bit integer";

// The path value `name` as a 32-bit integer: blanks and a sign first, digits up to the first
// other character. Empty gives 0; no leading number, or a value beyond 32 bits, gives nothing.
std::optional<int> pathIndexParam(const core::Request& request, std::string_view name);

}  // namespace mx::http
