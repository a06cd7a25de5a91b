// decodeContentEncoding: the Content-Encoding value up to the first line feed, the body after.

#include "FuzzSupport.h"
#include "HttpBodyDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [encoding, body] = mx::fuzz::splitAt(mx::fuzz::textOf(data, size), '\n');
  std::string error;
  const std::optional<std::string> decoded = decodeContentEncoding(encoding, body, error);
  if (decoded) {
    MX_FUZZ_CHECK(decoded->size() <= kMaxDecodedBodyBytes || *decoded == body);
  } else {
    MX_FUZZ_CHECK(!error.empty());
  }
  return 0;
}
