#pragma once

#include <string>

#include "SignetBytes.h"

namespace signet {

// Two hex digits per byte, high digit first: credential file names are lower case, the
// settings' key and TUID texts upper case.
inline std::string hexText(ByteView bytes, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

}  // namespace signet
