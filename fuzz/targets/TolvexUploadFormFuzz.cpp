// The upload form parser of a simulated Tolvex node: the first line is the Content-Type, the
// rest the body file. Whatever comes in, a failure carries an error text, and a stored image
// is exactly the bytes hashed and counted, never more than the body held.

#include <fstream>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "Sha256.h"
#include "TolvexMultipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path folder = mx::fuzz::useTemporaryWritableRoot();
  const auto [contentType, body] = mx::fuzz::splitAt(mx::fuzz::textOf(data, size), '\n');
  const std::string bodyPath = (folder / "body").string();
  const std::string imagePath = (folder / "image").string();
  std::filesystem::remove(imagePath);
  {
    std::ofstream out(bodyPath, std::ios::binary | std::ios::trunc);
    out.write(body.data(), std::streamsize(body.size()));
  }
  TolvexUploadParts parts;
  std::string error;
  const bool ok =
      parseMultipartFormDataFile(std::string(contentType), bodyPath, imagePath, parts, error);
  MX_FUZZ_CHECK(ok == error.empty());
  if (ok) {
    MX_FUZZ_CHECK(parts.uploadFileText.size() <= 65536);
    MX_FUZZ_CHECK(parts.declaredFileName.size() <= 65536);
    MX_FUZZ_CHECK(parts.declaredSha256.size() <= 65536);
    if (parts.hasFile) {
      std::ifstream in(imagePath, std::ios::binary);
      std::stringstream stored;
      stored << in.rdbuf();
      MX_FUZZ_CHECK(stored.str().size() == parts.sizeBytes);
      MX_FUZZ_CHECK(parts.sizeBytes <= body.size());
      MX_FUZZ_CHECK(sha256Hex(stored.str()) == parts.sha256);
    }
  }
  return 0;
}
