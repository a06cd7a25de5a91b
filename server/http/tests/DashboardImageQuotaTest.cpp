/*
 * Checks when an image folder counts as full: once the number of files directly in it or their
 * total size reaches its limit. The folder is filled step by step, so each check depends on the
 * writes before it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "DashboardImageQuota.h"
#include "StoreTestSupport.h"

namespace {

using mx::http::dashboard_image::Quota;
using mx::http::dashboard_image::storageFull;
namespace fs = std::filesystem;

void write(const fs::path& path, std::size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(DashboardImageQuota, FullAtEitherLimit) {
  store_test::TempFolder root;
  const fs::path folder = root.path() / "images";
  EXPECT_FALSE(storageFull(folder, Quota{2, 100}));  // not made yet
  fs::create_directories(folder / "sub");
  write(folder / "sub" / "deep.png", 500);  // not directly in the folder
  write(folder / "a.png", 40);
  EXPECT_FALSE(storageFull(folder, Quota{2, 100}));
  write(folder / "b.png", 40);
  EXPECT_TRUE(storageFull(folder, Quota{2, 100}));   // two images
  EXPECT_FALSE(storageFull(folder, Quota{3, 100}));  // 80 bytes
  // Reaching the limit is enough: 40 + 40 bytes is full at 80.
  EXPECT_TRUE(storageFull(folder, Quota{3, 80}));
  EXPECT_FALSE(storageFull(folder, Quota{}));
}

}  // namespace
