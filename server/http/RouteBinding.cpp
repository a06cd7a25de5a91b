#include "RouteBinding.h"

#include <nlohmann/json.hpp>

namespace mx::http {

namespace {
bool declaresJson(const core::Request& request) {
  auto type = request.headers.get("Content-Type");
  if (!type) return false;
  std::string_view media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return core::equalsIgnoringCase(media, "application/json");
}
}  // namespace

bool readJsonObjectBody(const core::Request& request,
                        const std::function<void(const nlohmann::json&)>& read) {
  if (!declaresJson(request)) return false;
  auto value = nlohmann::json::parse(request.body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  try {
    read(value);
  } catch (const std::exception&) {
    // The model keeps what was read before the failure; the operation validates it.
  }
  return true;
}

std::map<std::string, nlohmann::json> bindJsonMembers(const core::Request& request) {
  std::map<std::string, nlohmann::json> members;
  readJsonObjectBody(request, [&members](const nlohmann::json& object) {
    for (const auto& [key, value] : object.items()) members.emplace(key, value);
  });
  return members;
}

int pathIndexParam(const core::Request& request, std::string_view name) {
  std::string text(request.param(name));
  if (text.empty()) return 0;
  return std::stoi(text);
}

}  // namespace mx::http
