#pragma once

// The upload side of a simulated Tolvex node: the progress of the last image upload and the
// two small HTML pages the Tolvex client reads around an upload.

#include <cstdint>
#include <string>
#include <string_view>

enum class TolvexUploadState : uint8_t {
  Idle = 0,
  Receiving = 1,
  Verifying = 2,
  Stored = 3,
  Failed = 4
};

struct TolvexUploadStatus {
  TolvexUploadState state = TolvexUploadState::Idle;
  std::string message = "idle";
  std::string sourceIp;
  std::string fileName;
  std::string storedPath;
  std::string sha256;
  uint64_t sizeBytes = 0;
};

// The last path component ("/" and "\" both separate), every byte but letters, digits, "-",
// "." and "_" turned into "_", then ".." and leading dots removed and at most 128 bytes kept,
// so the name can only ever name a file inside the intake folder; "upload.bin" when nothing
// is left.
std::string sanitizeUploadFileName(std::string_view name);
// Milliseconds since 1970 of the system clock, in decimal.
std::string currentUnixMillisText();
// "&", "<", ">", '"' and "'" as character references.
std::string escapeHtmlText(std::string_view text);
// The "/upload_info" page of a status.
std::string renderUploadStatusPage(const TolvexUploadStatus& status);
// The fixed "/updatetips.html" page.
std::string updateTipsPage();
