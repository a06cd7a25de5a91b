#include "BoundedJson.h"

namespace mx {

namespace {
template <typename Json>
void refuseDeep(std::string_view text) {
  const std::size_t at = jsonDepthExcess(text);
  if (at != std::string_view::npos)
    throw Json::parse_error::create(101, at + 1, std::string(kJsonTooDeepText), nullptr);
}
}  // namespace

std::size_t jsonDepthExcess(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

nlohmann::json parseJson(std::string_view text, bool allowComments) {
  refuseDeep<nlohmann::json>(text);
  return nlohmann::json::parse(text, nullptr, true, allowComments);
}

nlohmann::ordered_json parseOrderedJson(std::string_view text) {
  refuseDeep<nlohmann::ordered_json>(text);
  return nlohmann::ordered_json::parse(text);
}

nlohmann::json parseJsonOrDiscarded(std::string_view text) {
  if (jsonDepthExcess(text) != std::string_view::npos)
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

bool isJsonTooDeep(const nlohmann::json::exception& error) {
  return dynamic_cast<const nlohmann::json::parse_error*>(&error) != nullptr &&
         std::string_view(error.what()).ends_with(kJsonTooDeepText);
}

std::string jsonErrorSentence(const nlohmann::json::exception& error, std::string_view what) {
  std::string sentence(what);
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    sentence += isJsonTooDeep(error)
                    ? " nests deeper than " + std::to_string(kJsonDepthLimit) +
                          " levels (at byte " + std::to_string(parse->byte) + ")"
                    : " is not valid JSON (error at byte " + std::to_string(parse->byte) + ")";
    return sentence;
  }
  // "[json.exception.type_error.302] type must be string, but is number"
  std::string_view text = error.what();
  if (text.starts_with('[')) {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  sentence += " is not acceptable: ";
  for (char c : text) sentence += static_cast<unsigned char>(c) < 0x80 ? c : '?';
  return sentence;
}

}  // namespace mx
