#include "LogJsonReader.h"

#include <cstdio>
#include <ctime>

namespace OVLogging {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the string whose opening quote is just before `position`; leaves `position` after
// its closing quote. An escaped backslash does not hide the quote that follows it.
std::string readString(std::string_view json, size_t& position) {
  std::string out;
  while (position < json.size()) {
    char c = json[position++];
    if (c == '"') return out;
    if (c != '\\' || position >= json.size()) {
      out += c;
      continue;
    }
    char escaped = json[position++];
    switch (escaped) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // The record writer uses \u00XX for control bytes only.
        int value = 0;
        bool valid = position + 4 <= json.size();
        for (size_t i = 0; valid && i < 4; ++i) {
          int digit = hexValue(json[position + i]);
          valid = digit >= 0;
          value = value * 16 + digit;
        }
        if (valid && value < 0x100) {
          out += char(value);
          position += 4;
        } else {
          out += 'u';
        }
        break;
      }
      default:
        out += escaped;
    }
  }
  return out;
}

// Position just after `"key":` followed by `opening` (when given), or npos.
size_t findMember(std::string_view json, std::string_view key, std::string_view opening) {
  std::string needle;
  needle.reserve(key.size() + 4);
  needle += '"';
  needle += key;
  needle += "\":";
  needle += opening;
  size_t found = json.find(needle);
  return found == std::string_view::npos ? found : found + needle.size();
}

void skipBlanks(std::string_view text, size_t& position) {
  while (position < text.size() && (text[position] == ' ' || text[position] == '\t' ||
                                    text[position] == '\n' || text[position] == '\r'))
    ++position;
}

}  // namespace

std::string jsonStringMember(std::string_view json, std::string_view key) {
  if (json.size() < 4 || json.front() != '{') return {};
  size_t position = findMember(json, key, "\"");
  if (position == std::string_view::npos) return {};
  return readString(json, position);
}

std::string jsonRawMember(std::string_view json, std::string_view key) {
  size_t position = findMember(json, key, "");
  if (position == std::string_view::npos) return {};
  skipBlanks(json, position);
  size_t end = json.find_first_of(",}", position);
  return std::string(json.substr(position, end == std::string_view::npos ? end : end - position));
}

std::string jsonObjectMember(std::string_view json, std::string_view key) {
  size_t start = findMember(json, key, "{");
  if (start == std::string_view::npos) return {};
  --start;
  int depth = 0;
  for (size_t position = start; position < json.size();) {
    char c = json[position++];
    if (c == '"') {
      readString(json, position);  // braces inside strings do not count
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return std::string(json.substr(start, position - start));
    }
  }
  return {};
}

MetadataList parseMetadataPairs(std::string_view objectText) {
  MetadataList pairs;
  size_t position = objectText.find('{');
  if (position == std::string_view::npos) return pairs;
  ++position;
  for (;;) {
    skipBlanks(objectText, position);
    if (position < objectText.size() && objectText[position] == ',') ++position;
    skipBlanks(objectText, position);
    if (position >= objectText.size() || objectText[position] != '"') break;
    ++position;
    std::string key = readString(objectText, position);
    skipBlanks(objectText, position);
    if (position >= objectText.size() || objectText[position] != ':') break;
    ++position;
    skipBlanks(objectText, position);
    if (position >= objectText.size() || objectText[position] != '"') break;
    ++position;
    pairs.emplace_back(std::move(key), readString(objectText, position));
  }
  return pairs;
}

std::string cleanFunctionName(std::string_view function) {
  size_t at = function.find('@');
  std::string name(function.substr(0, at));
  std::string_view rest = at == std::string_view::npos ? std::string_view{} : function.substr(at);
  constexpr std::string_view kCallOperator = "::operator ()";
  if (name.size() >= kCallOperator.size() &&
      name.compare(name.size() - kCallOperator.size(), kCallOperator.size(), kCallOperator) == 0)
    name.resize(name.size() - kCallOperator.size());
  for (size_t lambda; name.size() > 8 && (lambda = name.find("::<lambda")) != std::string::npos;)
    name.resize(lambda);
  name += rest;
  return name;
}

std::string escapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string quoteLogValue(std::string_view value) {
  if (value.find(' ') == std::string_view::npos) return std::string(value);
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted += '"';
  quoted += value;
  quoted += '"';
  return quoted;
}

std::string formatClockTime(SystemTime time) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const int milliseconds =
      int(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count());
  std::time_t whole = std::time_t(seconds.count());
  std::tm local{};
  ::localtime_r(&whole, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                milliseconds);
  return text;
}

}  // namespace OVLogging
