// Hexadecimal keys: any text either gives at most 16 bytes, one per two digits, or nothing; a
// value written back as hex, in cases and with separators the input picks, parses to itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "HexBytes.h"

namespace {

bool isSeparator(char c) {
  return std::string_view("\t\n\r -:_").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using org::openapitools::server::model::parseHexBytes;
  const std::string_view text = mx::fuzz::textOf(data, size);
  const auto bytes = parseHexBytes(text);
  if (!bytes) return 0;
  MX_FUZZ_CHECK(bytes->size() <= 16);
  size_t digits = 0;
  for (const char c : text) digits += isSeparator(c) ? 0 : 1;
  MX_FUZZ_CHECK(digits == bytes->size() * 2);

  static constexpr std::string_view kSeparators = "\t\n\r -:_";
  static constexpr std::string_view kLower = "0123456789abcdef";
  static constexpr std::string_view kUpper = "0123456789ABCDEF";
  std::string encoded;
  size_t pick = 0;
  auto choice = [&] { return size == 0 ? 0 : data[pick++ % size]; };
  for (const uint8_t byte : *bytes) {
    for (const int nibble : {byte >> 4, byte & 0x0f}) {
      const uint8_t c = choice();
      if (c & 0x08) encoded.push_back(kSeparators[c % kSeparators.size()]);
      encoded.push_back(((c & 0x10) ? kUpper : kLower)[nibble]);
    }
  }
  if (choice() & 0x08) encoded.push_back(kSeparators[pick % kSeparators.size()]);
  MX_FUZZ_CHECK(parseHexBytes(encoded) == bytes);
  return 0;
}
