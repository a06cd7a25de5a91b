// parseUnsigned32Prefix: the first byte picks the base, the rest is the text.

#include <cctype>
#include <stdexcept>

#include "FuzzSupport.h"
#include "StrictParse.h"

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 lies above the largest valid base, 36, so a character that is neither digit nor letter
  // fails the "less than base" test in every base.
  return 99;
}

// Where the digits must start: after leading blanks and one sign.
size_t afterSign(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  // Just one sign is skipped: for "+-5" the result is 1, and the '-' there counts as no digit.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kBases[] = {0, 2, 8, 10, 16, 36, 1, 37, -1};
  const int base = kBases[data[0] % std::size(kBases)];
  const std::string_view text = mx::fuzz::textOf(data + 1, size - 1);
  const bool validBase = base == 0 || (base >= 2 && base <= 36);
  const size_t digits = afterSign(text);
  // Base 0 is judged as decimal because a prefixed number such as "0x1F" also starts with the
  // digit '0'.
  const bool digitFollows =
      digits < text.size() && digitValue(text[digits]) < (base == 0 ? 10 : base);
  size_t consumed = 0;
  try {
    parseUnsigned32Prefix(text, base, &consumed);
    MX_FUZZ_CHECK(validBase);
    MX_FUZZ_CHECK(digitFollows);
    // For " -7x" in base 10, digits is 2 and consumed must be at least 3, so blanks and a sign
    // alone never count as a number.
    MX_FUZZ_CHECK(consumed > digits && consumed <= text.size());
  } catch (const std::invalid_argument&) {
    MX_FUZZ_CHECK(!validBase || !digitFollows || text.find('\0') < digits);
  } catch (const std::out_of_range&) {
    MX_FUZZ_CHECK(validBase && digitFollows);
  }
  return 0;
}
