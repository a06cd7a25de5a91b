// parseUploadStatus: the node's upload-status answer read for each kind; Upgrade agrees with
// its two halves, and a body without "upload_data=1" is never decided.

#include "FuzzSupport.h"
#include "UploadConfirmation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = mx::fuzz::textOf(data, size);
  const UploadStatus firmware = parseUploadStatus(body, FirmwareUpdateKind::Firmware);
  const UploadStatus web = parseUploadStatus(body, FirmwareUpdateKind::WebInterface);
  const UploadStatus both = parseUploadStatus(body, FirmwareUpdateKind::Upgrade);
  if (body.find("upload_data=1") == std::string_view::npos) {
    MX_FUZZ_CHECK(firmware == UploadStatus::Unknown && web == UploadStatus::Unknown &&
                  both == UploadStatus::Unknown);
    return 0;
  }
  const bool failed = firmware == UploadStatus::Failure || web == UploadStatus::Failure;
  const bool succeeded = firmware == UploadStatus::Success && web == UploadStatus::Success;
  MX_FUZZ_CHECK(both == (failed      ? UploadStatus::Failure
                         : succeeded ? UploadStatus::Success
                                     : UploadStatus::Pending));
  MX_FUZZ_CHECK(uploadStatusWord(both) != nullptr);
  return 0;
}
