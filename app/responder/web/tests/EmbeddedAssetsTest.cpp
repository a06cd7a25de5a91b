/*
 * Pins how a request target is resolved to an embedded asset. The first two tests call
 * findEmbeddedAssetIn with a small table of their own, so the lookup rules are checked without
 * depending on what was built into the program. The last test turns to the built table, behind
 * embeddedAssets and findEmbeddedAsset, and checks its order, its content types and that "/" gives
 * an HTML page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EmbeddedAssets.h"

namespace {

const unsigned char kIcon[] = {0, 1, 2};
const unsigned char kIndex[] = {'<', 'h', '>'};
const unsigned char kScript[] = {'1'};

// The rows stand in ascending path order, the order the last test demands of the built table. Keep
// it when a row is added.
const EmbeddedAsset kFixture[] = {
    {"/app-1f2e.js", "application/javascript; charset=utf-8", kScript, 1},
    {"/favicon.ico", "image/x-icon", kIcon, 3},
    {"/index.html", "text/html; charset=utf-8", kIndex, 3},
};

TEST(EmbeddedAssetsTest, TargetsResolveToTheirRowTheEntryPageOrNothing) {
  struct Case {
    const char* target;
    const char* expected;  // path of the row found, or "" for none
  };
  // A query or fragment is cut off before the lookup, and a missing leading slash is forgiven. A
  // target without a row gets the entry page only if its last segment has no dot: "/a.b/c" does,
  // "/missing.png" does not. "/api" falls back, but whatever starts with "/api/" or "/upload_info"
  // finds nothing.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html?v=2#top", "/index.html"},
      {"/?x", "/index.html"},
      {"/favicon.ico", "/favicon.ico"},
      {"favicon.ico", "/favicon.ico"},
      {"/app-1f2e.js#frag", "/app-1f2e.js"},
      {"/devices/12", "/index.html"},
      {"/settings", "/index.html"},
      {"/api", "/index.html"},
      {"/assets/x/", "/index.html"},
      {"/missing.png", ""},
      {"/Index.html", ""},
      {"/api/devices", ""},
      {"/api/config/raw", ""},
      {"/api/", ""},
      {"/upload_info", ""},
      {"/upload_info2", ""},
      {"/upload.cgi", ""},
      {"/updatetips.html", ""},
      {"/updatetips.htmlx", ""},
      {"/assets/../index.html", ""},
      {"/a..b", ""},
      {"/x\\y", ""},
      {"/a.b/c", "/index.html"},
      {"//favicon.ico", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto asset = findEmbeddedAssetIn(kFixture, c.target);
    if (*c.expected == '\0') {
      EXPECT_FALSE(asset.has_value());
    } else {
      ASSERT_TRUE(asset.has_value());
      EXPECT_EQ(asset->path, c.expected);
    }
  }
  auto icon = findEmbeddedAssetIn(kFixture, "/favicon.ico");
  EXPECT_EQ(icon->contentType, "image/x-icon");
  // Compares addresses, not bytes: the result must point into the table's own array.
  EXPECT_EQ(icon->data, kIcon);
  EXPECT_EQ(icon->size, 3u);
}

TEST(EmbeddedAssetsTest, NoEntryPageMeansNoFallback) {
  const EmbeddedAsset withoutIndex[] = {kFixture[0], kFixture[1]};
  EXPECT_FALSE(findEmbeddedAssetIn(withoutIndex, "/devices").has_value());
  EXPECT_FALSE(findEmbeddedAssetIn(withoutIndex, "/").has_value());
}

TEST(EmbeddedAssetsTest, BuiltTableIsSortedUniqueAndTypedByExtension) {
  auto table = embeddedAssets();
  ASSERT_FALSE(table.empty());
  // Strictly less between neighbours proves the order and the absence of duplicates at once.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  for (const auto& asset : table) {
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_EQ(asset.path.front(), '/');
    auto dot = asset.path.rfind('.');
    ASSERT_NE(dot, std::string_view::npos);
    std::string_view extension = asset.path.substr(dot);
    if (extension == ".js") {
      EXPECT_EQ(asset.contentType, "application/javascript; charset=utf-8");
    } else if (extension == ".html") {
      EXPECT_EQ(asset.contentType, "text/html; charset=utf-8");
    }
  }
  auto index = findEmbeddedAsset("/");
  ASSERT_TRUE(index.has_value());
  std::string page(reinterpret_cast<const char*>(index->data), index->size);
  EXPECT_NE(page.find("<html"), std::string::npos);
}

}  // namespace
