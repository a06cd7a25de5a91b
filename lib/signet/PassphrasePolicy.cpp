#include "PassphrasePolicy.h"

#include "Utf8.h"

namespace signet {
namespace {

enum class CharacterClass { None, Digit, Upper, Lower };

CharacterClass classOf(uint8_t c, int& index) {
  if (c >= '0' && c <= '9') {
    index = c - '0';
    return CharacterClass::Digit;
  }
  if (c >= 'A' && c <= 'Z') {
    index = c - 'A';
    return CharacterClass::Upper;
  }
  if (c >= 'a' && c <= 'z') {
    index = c - 'a';
    return CharacterClass::Lower;
  }
  index = 0;
  return CharacterClass::None;
}

bool isSymbol(uint8_t c) {
  return c != 0 && kPassphraseSymbols.find(char(c)) != std::string_view::npos;
}

}  // namespace

DecodedPassphrase decodeUtf8(ByteView bytes) {
  DecodedPassphrase decoded;
  const std::string_view text = asText(bytes);
  for (size_t i = 0; i < text.size();) {
    const size_t length = text[i] == '\0' ? 0 : utf8SequenceLength(text, i);
    if (length == 0) {
      decoded.valid = false;
      return decoded;
    }
    // The lead byte keeps 7, 5, 4 or 3 value bits; every continuation byte 6.
    static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = bytes[i] & kLeadMask[length];
    for (size_t k = 1; k < length; ++k) value = (value << 6) | (bytes[i + k] & 0x3F);
    decoded.codePoints.push_back(value);
    i += length;
  }
  return decoded;
}

bool hasSequentialRun(ByteView bytes) {
  size_t ascending = 1;
  size_t descending = 1;
  CharacterClass previousClass = CharacterClass::None;
  int previousIndex = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    int index = 0;
    const CharacterClass cls = classOf(bytes[i], index);
    const bool sameClass = i > 0 && cls != CharacterClass::None && cls == previousClass;
    ascending = sameClass && index == previousIndex + 1 ? ascending + 1 : 1;
    descending = sameClass && index == previousIndex - 1 ? descending + 1 : 1;
    if (ascending > 3 || descending > 3) return true;
    previousClass = cls;
    previousIndex = index;
  }
  return false;
}

std::vector<std::string> validatePassphrase(ByteView passphrase) {
  std::vector<std::string> problems;
  const DecodedPassphrase decoded = decodeUtf8(passphrase);
  if (!decoded.valid) {
    problems.emplace_back("Passphrase must be valid UTF-8");
  } else if (decoded.codePoints.size() < kMinPassphraseLength) {
    problems.emplace_back("Passphrase must be at least 10 characters");
  } else if (decoded.codePoints.size() > kMaxPassphraseLength) {
    problems.emplace_back("Passphrase must be at most 64 characters");
  }

  bool upper = false, lower = false, digit = false, symbol = false;
  for (uint8_t c : passphrase) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
    symbol = symbol || isSymbol(c);
  }
  if (int(upper) + int(lower) + int(digit) + int(symbol) < 3)
    problems.emplace_back(
        "Passphrase must use at least three of uppercase, lowercase, digits, and symbols");

  if (decoded.valid) {
    for (size_t i = 2; i < decoded.codePoints.size(); ++i) {
      if (decoded.codePoints[i] == decoded.codePoints[i - 1] &&
          decoded.codePoints[i] == decoded.codePoints[i - 2]) {
        problems.emplace_back(
            "Passphrase must not contain more than two identical characters in a row");
        break;
      }
    }
  }

  if (hasSequentialRun(passphrase))
    problems.emplace_back(
        "Passphrase must not contain more than three sequential characters in a row");
  return problems;
}

}  // namespace signet
