// Image bodies through the dashboard image type check: the first input byte picks the declared
// type, the rest is the body. The check reads only the head it is given, and an accepted body
// always starts with its type's fixed bytes.

#include <string_view>

#include "DashboardImageType.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mx::http::dashboard_image;
  if (size == 0) return 0;
  constexpr std::string_view kTypes[] = {"image/png", "image/gif", "image/jpeg", "image/webp",
                                         "text/plain"};
  const std::string_view type = kTypes[data[0] % 5];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool accepted = matchesSignature(type, body.substr(0, kSignatureBytes));
  MX_FUZZ_CHECK(accepted == matchesSignature(type, body));
  if (accepted) {
    MX_FUZZ_CHECK(extensionFor(type).has_value());
    MX_FUZZ_CHECK(body.size() >= 3);
  }
  return 0;
}
