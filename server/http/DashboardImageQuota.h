#pragma once

// The room left in the dashboard image folder: the server never deletes an image, so uploads
// stop once the folder holds the allowed number of images or bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace mx::http::dashboard_image {

struct Quota {
  std::size_t maxImages = 2000;
  std::uintmax_t maxBytes = std::uintmax_t(1) << 30;  // 1 GiB
};

// True when the regular files directly in `folder` already reach either limit, so another
// image would go beyond it. A missing folder holds nothing.
bool storageFull(const std::filesystem::path& folder, const Quota& quota);

}  // namespace mx::http::dashboard_image
