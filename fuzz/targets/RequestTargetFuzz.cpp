// Request-target reading: whatever comes in, an accepted path is in its one normal form, and
// query and Host texts never crash their readers.

#include "AccessPolicy.h"
#include "FuzzSupport.h"
#include "PathText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = mx::fuzz::textOf(data, size);
  if (auto parts = mx::http::core::parseRequestTarget(text)) {
    const std::string& path = parts->path;
    MX_FUZZ_CHECK(!path.empty() && path.front() == '/');
    MX_FUZZ_CHECK(path.find('\0') == std::string::npos);
    MX_FUZZ_CHECK(path.find('\\') == std::string::npos);
    MX_FUZZ_CHECK(path.find("//") == std::string::npos);
    MX_FUZZ_CHECK(path.find("/../") == std::string::npos && path.find("/./") == std::string::npos);
    MX_FUZZ_CHECK(path.size() <= text.size());
    (void)mx::http::core::queryParameter(parts->query, "filename");
  }
  mx::http::core::AccessPolicy access;
  access.port = 8080;
  access.crossOrigins = {"http://tool.example"};
  (void)access.isAllowedHost(text);
  (void)access.isServerOrigin(text);
  return 0;
}
