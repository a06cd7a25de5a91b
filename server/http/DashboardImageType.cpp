#include "DashboardImageType.h"

namespace mx::http::dashboard_image {

std::optional<std::string_view> extensionFor(std::string_view contentType) {
  if (contentType == "image/png") return ".png";
  if (contentType == "image/gif") return ".gif";
  if (contentType == "image/jpeg") return ".jpg";
  if (contentType == "image/webp") return ".webp";
  return std::nullopt;
}

bool matchesSignature(std::string_view contentType, std::string_view head) {
  using namespace std::string_view_literals;
  if (contentType == "image/png") return head.starts_with("\x89PNG\r\n\x1a\n"sv);
  if (contentType == "image/gif")
    return head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv);
  if (contentType == "image/jpeg") return head.starts_with("\xff\xd8\xff"sv);
  if (contentType == "image/webp")
    return head.size() >= kSignatureBytes && head.starts_with("RIFF"sv) &&
           head.substr(8, 4) == "WEBP"sv;
  return false;
}

}  // namespace mx::http::dashboard_image
