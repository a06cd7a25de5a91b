// parseUuid: what it accepts has 32 digits and reads back through uuidToString.

#include "FuzzSupport.h"
#include "StringFunctions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = mx::fuzz::textOf(data, size);
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(text);
  if (!uuid) return 0;
  const std::string form = StringFunctions::uuidToString(*uuid);
  MX_FUZZ_CHECK(form.size() == 36);
  MX_FUZZ_CHECK(StringFunctions::parseUuid(form) == uuid);
  MX_FUZZ_CHECK(StringFunctions::parseUuid("{" + form + "}") == uuid);
  return 0;
}
