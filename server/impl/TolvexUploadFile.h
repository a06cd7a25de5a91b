#pragma once

// An update image the HTTP upload route spooled to disk. Shared by whoever still needs the
// image; the spooled file is deleted with the last reference.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace mx::core {

struct TolvexUploadFile {
  std::filesystem::path path;
  std::string fileName;  // as the client named it, unchecked
  uint64_t size = 0;

  TolvexUploadFile() = default;
  TolvexUploadFile(std::filesystem::path spooled, std::string name, uint64_t bytes)
      : path(std::move(spooled)), fileName(std::move(name)), size(bytes) {}
  ~TolvexUploadFile() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
  TolvexUploadFile(const TolvexUploadFile&) = delete;
  TolvexUploadFile& operator=(const TolvexUploadFile&) = delete;
};

}  // namespace mx::core
