/*
 * Answers a request target with one of the compiled-in files. The target is normalised to a table
 * path and looked up exactly; a miss falls back to the entry page only when the path looks like a
 * client route.
 */
#include "EmbeddedAssets.h"

namespace {

std::optional<EmbeddedAsset> exactRow(std::span<const EmbeddedAsset> table, std::string_view path) {
  for (const EmbeddedAsset& asset : table) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string normalizeAssetPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  path = path.substr(0, path.find('#'));
  if (path.empty() || path == "/") return "/index.html";
  // Refused anywhere in the path, even inside a name such as a..b.
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return {};
  std::string result;
  if (path.front() != '/') result = "/";
  result += path;
  return result;
}

std::optional<EmbeddedAsset> findEmbeddedAssetIn(std::span<const EmbeddedAsset> table,
                                                 std::string_view target) {
  std::string path = normalizeAssetPath(target);
  if (path.empty()) return std::nullopt;
  if (auto row = exactRow(table, path)) return row;
  // A missing path under these prefixes must stay missing instead of answering with the entry
  // page.
  for (std::string_view excluded : {"/api/", "/upload_info", "/upload.cgi", "/updatetips.html"}) {
    if (startsWith(path, excluded)) return std::nullopt;
  }
  // The last segment of /devices has no dot, so it gets /index.html, while a missing /app.js gets
  // nothing.
  std::string_view lastSegment = std::string_view(path).substr(path.rfind('/') + 1);
  if (lastSegment.find('.') != std::string_view::npos) return std::nullopt;
  return exactRow(table, "/index.html");
}

std::optional<EmbeddedAsset> findEmbeddedAsset(std::string_view target) {
  return findEmbeddedAssetIn(embeddedAssets(), target);
}
