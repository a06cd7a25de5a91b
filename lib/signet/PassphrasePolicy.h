#pragma once

// The rules a passphrase must pass before K0 is derived from it.

#include <string>
#include <vector>

#include "SignetBytes.h"

namespace signet {

struct DecodedPassphrase {
  std::vector<char32_t> codePoints;  // decoded up to the first invalid byte
  bool valid = true;
};

inline constexpr size_t kMinPassphraseLength = 10;
inline constexpr size_t kMaxPassphraseLength = 64;
inline constexpr std::string_view kPassphraseSymbols = "!@#$%^&*()-_=+[]{}|;:',.<>?/";

// Well-formed UTF-8 (RFC 3629): no zero byte, no overlong form, no surrogate, nothing above
// U+10FFFF, no truncated sequence.
DecodedPassphrase decodeUtf8(ByteView bytes);

// More than three ascending or descending neighbours within digits, upper-case or lower-case
// letters ("abcd", "9876"); runs never cross classes or wrap.
bool hasSequentialRun(ByteView bytes);

// Every broken rule's text, in rule order; empty when the passphrase is acceptable.
std::vector<std::string> validatePassphrase(ByteView passphrase);

// The manager side's name.
inline std::vector<std::string> checkSignetPassphrase(ByteView passphrase) {
  return validatePassphrase(passphrase);
}

}  // namespace signet
