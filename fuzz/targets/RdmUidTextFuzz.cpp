// strToRdmUid: what it accepts reads back to the same UID through its own text form.

#include <stdexcept>

#include "FuzzSupport.h"
#include "StringFunctions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(mx::fuzz::textOf(data, size));
  RdmUid uid;
  try {
    if (!StringFunctions::strToRdmUid(text, uid)) return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  // Neither part may hold a sign followed by anything but a digit ("7ff0:- 5").
  const size_t colon = text.find(':');
  for (std::string_view part :
       {std::string_view(text).substr(0, colon), std::string_view(text).substr(colon + 1)}) {
    size_t sign = part.find_first_of("+-");
    if (sign != std::string_view::npos) {
      MX_FUZZ_CHECK(sign + 1 < part.size() &&
                    std::isxdigit(static_cast<unsigned char>(part[sign + 1])));
    }
  }
  RdmUid again;
  MX_FUZZ_CHECK(StringFunctions::strToRdmUid(StringFunctions::rdmUidToString(uid), again));
  MX_FUZZ_CHECK(again == uid);
  return 0;
}
