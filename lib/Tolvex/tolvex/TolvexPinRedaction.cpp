#include "TolvexPinRedaction.h"

namespace tolvex {

namespace {

// The end of a JSON string starting at the quote `start`, or the text's end when unclosed.
size_t endOfPinJsonString(std::string_view text, size_t start) {
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

bool isPinTextSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string redactPinNumbers(std::string_view text) {
  static constexpr std::string_view kKey = "\"PinNum\"";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t key = text.find(kKey, pos);
    if (key == std::string_view::npos) break;
    size_t i = key + kKey.size();
    while (i < text.size() && isPinTextSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') {
      out.append(text.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;
    while (i < text.size() && isPinTextSpace(text[i])) ++i;
    out.append(text.substr(pos, i - pos));
    size_t end = i;
    if (end < text.size() && text[end] == '"') {
      end = endOfPinJsonString(text, end);
    } else {
      while (end < text.size() && !isPinTextSpace(text[end]) && text[end] != ',' &&
             text[end] != '}' && text[end] != ']') {
        ++end;
      }
    }
    if (end > i) out += "***";
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tolvex
