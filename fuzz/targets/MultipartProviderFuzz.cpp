// The multipart body of memory parts (name, file name, content type and data separated by
// line feeds, parts by zero bytes), read back in pieces of any size: the pieces give exactly
// totalLength bytes.

#include "FuzzSupport.h"
#include "MultipartKnownLengthProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t piece = uint64_t(data[0]) * 37 + 1;
  std::string_view rest = mx::fuzz::textOf(data + 1, size - 1);
  MultipartBodyBuilder builder("FuzzBoundary");
  while (!rest.empty()) {
    auto [part, after] = mx::fuzz::splitAt(rest, '\0');
    rest = after;
    auto [name, r1] = mx::fuzz::splitAt(part, '\n');
    auto [fileName, r2] = mx::fuzz::splitAt(r1, '\n');
    auto [contentType, bytes] = mx::fuzz::splitAt(r2, '\n');
    builder.addMemoryPart(
        name, fileName, contentType,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  MultipartKnownLengthProvider provider = builder.finish();
  std::vector<char> buffer;
  uint64_t offset = 0;
  while (offset < provider.totalLength) {
    uint64_t got = 0;
    const bool ok = provider.writeBodyBytes(offset, piece, buffer, [&](const char*, size_t length) {
      got += length;
      return true;
    });
    MX_FUZZ_CHECK(ok && got > 0 && got <= piece);
    offset += got;
  }
  MX_FUZZ_CHECK(offset == provider.totalLength);
  // Past the end nothing is handed out.
  MX_FUZZ_CHECK(!provider.writeBodyBytes(provider.totalLength, 1, buffer,
                                         [](const char*, size_t) { return true; }));
  return 0;
}
