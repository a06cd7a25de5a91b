// decodeContentEncoding: the Content-Encoding value up to the first line feed, the body after.

#include <cctype>
#include <string>

#include "FuzzSupport.h"
#include "HttpBodyDecoder.h"

namespace {

size_t realCodings(std::string_view encoding) {
  size_t count = 0;
  while (!encoding.empty()) {
    auto [entry, rest] = mx::fuzz::splitAt(encoding, ',');
    encoding = rest;
    const size_t begin = entry.find_first_not_of(" \t\n\v\f\r");
    if (begin == std::string_view::npos) continue;
    const size_t end = entry.find_last_not_of(" \t\n\v\f\r");
    std::string coding(entry.substr(begin, end - begin + 1));
    for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (coding != "identity") ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [encoding, body] = mx::fuzz::splitAt(mx::fuzz::textOf(data, size), '\n');
  std::string error;
  const std::optional<std::string> decoded = decodeContentEncoding(encoding, body, error);
  if (decoded) {
    MX_FUZZ_CHECK(decoded->size() <= kMaxDecodedBodyBytes || *decoded == body);
    // Each real coding costs a pass over a body of up to the decoded limit: a few at most.
    MX_FUZZ_CHECK(realCodings(encoding) <= kMaxContentCodings);
  } else {
    MX_FUZZ_CHECK(!error.empty());
  }
  return 0;
}
