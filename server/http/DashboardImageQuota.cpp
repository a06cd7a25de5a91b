#include "DashboardImageQuota.h"

namespace mx::http::dashboard_image {

bool storageFull(const std::filesystem::path& folder, const Quota& quota) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return quota.maxImages == 0 || quota.maxBytes == 0;
  std::size_t images = 0;
  std::uintmax_t bytes = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (!it->is_regular_file(error) || error) continue;
    const std::uintmax_t size = it->file_size(error);
    if (error) continue;
    ++images;
    bytes += size;
  }
  return images >= quota.maxImages || bytes >= quota.maxBytes;
}

}  // namespace mx::http::dashboard_image
