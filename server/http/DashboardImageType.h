#pragma once

// The image types a dashboard picture may have: the declared content type fixes the stored
// file's extension, and the first bytes of the body must be that type's signature.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mx::http::dashboard_image {

// The bytes the signature check needs: WebP's "WEBP" ends at byte 12.
inline constexpr std::size_t kSignatureBytes = 12;

// ".png", ".gif", ".jpg" or ".webp" for the four accepted texts (whole value, as written);
// nothing for any other.
std::optional<std::string_view> extensionFor(std::string_view contentType);

// True when `head`, the first bytes of the body (at most kSignatureBytes are looked at), begins
// with the signature of the accepted `contentType`; false for a body too short to tell.
bool matchesSignature(std::string_view contentType, std::string_view head);

}  // namespace mx::http::dashboard_image
