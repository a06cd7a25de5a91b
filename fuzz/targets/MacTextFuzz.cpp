// MAC texts: the lenient MacAddress::fromString and the strict parseMacText/normalizeMacText.

#include <stdexcept>

#include "FuzzSupport.h"
#include "StringFunctions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = mx::fuzz::textOf(data, size);
  try {
    const MacAddress mac = MacAddress::fromString(text);
    if (!mac.isZero()) {
      MX_FUZZ_CHECK(text.size() == 17);
      // Each part starts with a hexadecimal digit, after blanks and at most one sign.
      size_t start = 0;
      while (start <= text.size()) {
        size_t colon = std::min(text.find(':', start), text.size());
        std::string_view part = text.substr(start, colon - start);
        size_t at = part.find_first_not_of(" \t\n\v\f\r");
        if (at != std::string_view::npos && (part[at] == '+' || part[at] == '-')) ++at;
        MX_FUZZ_CHECK(at < part.size() && std::isxdigit(static_cast<unsigned char>(part[at])));
        start = colon + 1;
      }
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  if (auto bytes = parseMacText(text)) {
    MX_FUZZ_CHECK(text.size() == 17);
    const std::optional<std::string> normal = normalizeMacText(text);
    MX_FUZZ_CHECK(normal && parseMacText(*normal) == bytes);
    MX_FUZZ_CHECK(MacAddress::fromString(*normal).bytes() == *bytes);
  } else {
    MX_FUZZ_CHECK(!normalizeMacText(text));
  }
  return 0;
}
