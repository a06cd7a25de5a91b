#pragma once

// The static client: files under one folder, never outside it, with the single-page
// fallback for client paths without a file extension.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "HttpMessage.h"

namespace mx::http::core {

struct StaticMount {
  std::string prefix = "/client";
  std::filesystem::path root;
  std::string index = "index.html";
  bool prefixCaseInsensitive = true;
  bool spaFallback = true;
};

// Content type by file extension ("application/octet-stream" when unknown).
std::string contentTypeForPath(std::string_view path);

// Opens `relative` for reading beneath the folder `root`, never outside it (no "..", no
// absolute symlink, no magic link); regular files only. Nothing when it cannot.
std::optional<OpenFile> openRegularFileBeneath(const std::filesystem::path& root,
                                               const std::string& relative);

class StaticFiles {
 public:
  explicit StaticFiles(StaticMount mount);
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  const StaticMount& mount() const { return mount_; }
  // True when the decoded path lies under the mount's prefix.
  bool covers(std::string_view path) const;
  // The response for a covered path: 200 with the file, or 404.
  Response serve(std::string_view path) const;

  // "/client/a/b" (deep link, no extension) answers the index.
  static bool isSpaPath(std::string_view pathAfterPrefix);

 private:
  std::optional<OpenFile> openBeneath(const std::string& relative) const;
  StaticMount mount_;
  int rootFd_ = -1;
};

}  // namespace mx::http::core
