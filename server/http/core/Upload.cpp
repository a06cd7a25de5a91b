#include "Upload.h"

#include <system_error>

namespace mx::http::core {

SpoolFile::SpoolFile(SpoolFile&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

SpoolFile::~SpoolFile() { remove(); }

std::filesystem::path SpoolFile::release() {
  auto path = std::move(path_);
  path_.clear();
  return path;
}

void SpoolFile::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

}  // namespace mx::http::core
