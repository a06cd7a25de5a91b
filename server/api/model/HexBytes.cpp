#include "HexBytes.h"

#include <string>

namespace org::openapitools::server::model {

namespace {

bool isSeparator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == ':' || c == '_';
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (isSeparator(c)) continue;
    // Stop copying early: a text this long is refused whatever follows.
    if (digits.size() == kMostHexKeyBytes * 2) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t at = 0; at < digits.size(); at += 2) {
    const int high = digitValue(digits[at]);
    const int low = digitValue(digits[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace org::openapitools::server::model
