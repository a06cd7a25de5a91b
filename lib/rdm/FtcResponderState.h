#pragma once

// The E1.37-4 file-transfer block of an RDM device record: the responder's one session, its
// file table, the timing it advertises and the actions of its owner. A record left at its
// defaults offers one built-in file and no actions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace E137_4 {

// What a commit action reports; a UID of 0:0 means the device keeps its present UID.
struct CommitResult {
  bool success = false;
  bool validationFailed = false;
  uint32_t detail = 0;
  uint32_t deviceId = 0;
  uint16_t manufacturerId = 0;
};

}  // namespace E137_4

struct FtcSession {
  enum State : uint8_t {
    IDLE = 0,
    UPLOAD_OPENED = 1,
    UPLOAD_RECEIVING = 2,
    UPLOAD_COMPLETE = 3,
    UPLOAD_READY = 4,
    DOWNLOAD_OPENED = 5,
    DOWNLOAD_SENDING = 6,
  };
  uint8_t state = IDLE;
  uint8_t sessionId = 0;
  uint8_t fileId = 0;
  uint8_t direction = 0;  // 1 download, 0 upload
  uint16_t options = 0;
  uint32_t fileSize = 0;
  uint32_t transferred = 0;
  uint16_t expectedFileCrc = 0;
  uint16_t receivedFileCrc = 0;  // 0 = not yet computed
  bool crcCorrupted = false;
  uint8_t lastStatus = 0;
  uint32_t lastDetail = 0;
  std::vector<uint8_t> uploadData;
  std::vector<uint8_t> downloadData;
  std::vector<uint8_t> lastPacket;
  int64_t lastActivity = 0;  // monotonic ns; 0 = never
};

struct FtcTiming {
  uint8_t uploadBlockSize = 224;
  uint8_t downloadBlockSize = 223;
  uint32_t initialDelayMs = 0;
  uint16_t interPacketDelayMs = 0;
  uint32_t accumulatedByteCount = 0;
  uint16_t accumulatedByteDelayMs = 0;
  uint16_t validationDelayMs = 0;
  uint16_t maxInterPacketDelayMs = 0;
};

struct FtcFileEntry {
  uint8_t fileId = 1;
  uint32_t capabilities = 0x0080003F;
  std::array<char, 32> description{'S', 'o', 'f', 't', 'w', 'a', 'r', 'e',
                                   ' ', 'u', 'p', 'd', 'a', 't', 'e'};
  std::array<char, 6> suffix{'b', 'i', 'n'};
  uint32_t downloadSize = 0;
  bool downloadAvailable = true;
  bool uploadCompatible = true;
  bool validationAccept = true;
  bool commitAccept = true;
  bool writeProtected = false;
  std::array<uint8_t, 16> downloadKey{};
  uint8_t downloadKeyLength = 0;  // 0 = no key
  bool corruptFirstDownloadPacket = false;
};

struct FtcResponderState {
  // Upload sizes above this are refused with status 21 before anything is reserved.
  static constexpr uint32_t kDefaultMaxUploadSize = 16u * 1024 * 1024;

  FtcSession session;
  FtcTiming timing;
  FtcFileEntry defaultFile;
  // When not empty it replaces defaultFile.
  std::vector<FtcFileEntry> files;
  // Index of the next FTC_FILELIST record; any other request starts the list again.
  uint64_t fileListCursor = 0;
  uint32_t maxUploadSize = kDefaultMaxUploadSize;

  std::function<bool(uint8_t fileId, uint32_t size, uint16_t options,
                     std::span<const uint8_t, 16> keyBlock)>
      uploadPermission;
  std::function<bool(uint8_t fileId, std::span<const uint8_t> data)> validateUpload;
  std::function<E137_4::CommitResult(uint8_t fileId, std::span<const uint8_t> data,
                                     uint16_t options)>
      commitUpload;
  std::function<bool(uint8_t fileId, std::vector<uint8_t>& out)> loadDownload;
  std::function<void(uint8_t sessionId)> onFtcCancel;
};
