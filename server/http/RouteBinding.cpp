#include "RouteBinding.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "BoundedJson.h"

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

// A parser's text quotes the bytes it stopped at, which need not be UTF-8; the reply is JSON.
std::string asciiText(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return text;
}

std::optional<std::string> runReader(const std::function<void(const nlohmann::json&)>& read,
                                     const nlohmann::json& object) {
  try {
    read(object);
  } catch (const nlohmann::json::exception& error) {
    return mx::jsonErrorSentence(error, "Request body");
  } catch (const std::exception& error) {
    return asciiText(error.what());
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> readJsonObjectBody(
    const core::Request& request, const std::function<void(const nlohmann::json&)>& read,
    EmptyBody empty) {
  if (request.body.empty()) {
    if (empty == EmptyBody::DefaultModel) return std::nullopt;
    return runReader(read, nlohmann::json::object());
  }
  if (!declaresJson(request)) return std::string("Request body must be sent as application/json");
  nlohmann::json value;
  try {
    value = mx::parseJson(request.body);
  } catch (const nlohmann::json::exception& error) {
    return mx::jsonErrorSentence(error, "Request body");
  }
  if (!value.is_object()) return std::string("Request body must be a JSON object");
  return runReader(read, value);
}

BoundBody<std::map<std::string, nlohmann::json>> bindJsonMembers(const core::Request& request) {
  std::map<std::string, nlohmann::json> members;
  auto error = readJsonObjectBody(request, [&members](const nlohmann::json& object) {
    for (const auto& [key, value] : object.items()) members.emplace(key, value);
  });
  if (error) return {std::nullopt, std::move(*error)};
  return {std::move(members), {}};
}

std::optional<int> pathIndexParam(const core::Request& request, std::string_view name) {
  std::string text(request.param(name));
  if (text.empty()) return 0;
  try {
    return std::stoi(text);
  } catch (const std::logic_error&) {
    // std::invalid_argument (no leading number) and std::out_of_range (beyond 32 bits).
    return std::nullopt;
  }
}

}  // namespace mx::http
