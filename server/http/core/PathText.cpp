#include "PathText.h"

namespace mx::http::core {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<TargetParts> parseRequestTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::string_view rawPath = target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (rawPath.find('#') != std::string_view::npos) return std::nullopt;
  TargetParts parts;
  parts.query = std::string(query);
  // Segment by segment, so that an encoded "/" can be told from a real one.
  std::size_t pos = 1;
  parts.path = "/";
  bool first = true;
  while (true) {
    std::size_t end = rawPath.find('/', pos);
    std::string_view raw =
        rawPath.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto segment = percentDecode(raw, false);
    if (!segment) return std::nullopt;
    for (char c : *segment)
      if (c == '\0' || c == '\\' || c == '/') return std::nullopt;
    if (*segment == "." || *segment == "..") return std::nullopt;
    bool last = end == std::string_view::npos;
    // An empty segment is allowed only as the trailing one ("/client/").
    if (segment->empty() && !last) return std::nullopt;
    if (segment->empty() && last && first && rawPath.size() > 1) return std::nullopt;
    if (!first) parts.path.push_back('/');
    parts.path += *segment;
    first = false;
    if (last) break;
    pos = end + 1;
  }
  return parts;
}

std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    std::string_view key = pair.substr(0, pair.find('='));
    auto decodedKey = percentDecode(key, true);
    if (decodedKey && *decodedKey == name) {
      std::string_view value =
          key.size() < pair.size() ? pair.substr(key.size() + 1) : std::string_view{};
      return percentDecode(value, true);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace mx::http::core
