#include "ExtractionHelpers.h"

#include <cstdlib>
#include <string>

#include "E120Texts.h"
#include "StringFunctions.h"

namespace {

std::string upperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The exact literal, not a computed power: 1e21 and 1e24 are not products of smaller ones.
double powerOfTen(int exponent) {
  switch (exponent) {
    case 1:
      return 1e1;
    case 2:
      return 1e2;
    case 3:
      return 1e3;
    case 6:
      return 1e6;
    case 9:
      return 1e9;
    case 12:
      return 1e12;
    case 15:
      return 1e15;
    case 18:
      return 1e18;
    case 21:
      return 1e21;
    case 24:
      return 1e24;
    default:
      return 1.0;
  }
}

}  // namespace

std::string_view protocolStateName(uint8_t state) {
  switch (state) {
    case 1:
      return "connected";
    case 2:
      return "disconnected";
    default:
      return "unknown";
  }
}

bool isUsableText(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

bool mentionsTolvex(std::string_view text) {
  return upperAscii(text).find("TOLVEX") != std::string::npos;
}

bool isTolvexManufacturer(std::string_view text) {
  const std::string upper = upperAscii(text);
  return upper.find("TOLVEX") != std::string::npos ||
         upper.find("HAVREL LIGHTING") != std::string::npos;
}

std::optional<IPv4> parseOptionalIpv4(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::optional<IPv4> address = StringFunctions::tryParseIpv4(text);
  if (!address || address->isEmpty()) return std::nullopt;
  return address;
}

double scaleSensorValue(uint8_t prefix, int16_t raw) {
  const std::optional<int> exponent = sensorPrefixExponent(prefix);
  if (!exponent) return raw;
  // Dividing by the exact power of ten rounds once, where multiplying by an inexact 0.001
  // would not: -1500 milli is exactly -1.5.
  const double power = powerOfTen(std::abs(*exponent));
  return *exponent < 0 ? raw / power : raw * power;
}
