// Request targets of the device's web UI listener through the embedded-asset lookup.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "EmbeddedAssets.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string path = normalizeAssetPath(target);
  MX_FUZZ_CHECK(path.empty() || path.front() == '/');
  MX_FUZZ_CHECK(path.find("..") == std::string::npos);
  // The lookup gets the raw target, not the path normalized above, so it must cope with any bytes
  // itself.
  if (auto asset = findEmbeddedAsset(target)) {
    MX_FUZZ_CHECK(!asset->path.empty() && asset->data != nullptr);
    // Only a leading "/api/" fails: in "/x/api/" it is found at 2, which passes.
    MX_FUZZ_CHECK(asset->path.find("/api/") != 0);
  }
  return 0;
}
