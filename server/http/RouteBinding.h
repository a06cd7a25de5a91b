#pragma once

// How the generated controllers' route tables turn a request into handler arguments: a JSON
// body model that never refuses the request, the settings body as a member map, and the
// integer path value read the way std::stoi reads it.

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "HttpMessage.h"

namespace mx::http {

// Calls `read` with the body's JSON object when the request declares a JSON content type
// and the body parses to an object; returns whether it did. An exception out of `read` is
// dropped: whatever it read before stays read.
bool readJsonObjectBody(const core::Request& request,
                        const std::function<void(const nlohmann::json&)>& read);

// The model from the body, or the default model (no JSON type, not an object, unreadable).
template <class Model>
Model bindJsonBody(const core::Request& request) {
  Model model{};
  readJsonObjectBody(request, [&model](const nlohmann::json& object) { from_json(object, model); });
  return model;
}

// The members of the body's JSON object by name; empty when there is none.
std::map<std::string, nlohmann::json> bindJsonMembers(const core::Request& request);

// The path value `name` as a 32-bit integer: blanks and a sign first, digits up to the first
// other character. Empty gives 0; no leading number throws std::invalid_argument, a value
// out of range std::out_of_range (the route then answers the error handler's 500).
int pathIndexParam(const core::Request& request, std::string_view name);

}  // namespace mx::http
