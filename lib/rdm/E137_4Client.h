#pragma once

// The controller's side of E1.37-4 file transfer against one RDM device: list the files,
// download one into memory, upload one and commit it. Every request goes through the owner's
// exchange and every wait through its sleeper; every failure is an exception.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "FtcMessages.h"
#include "RdmFrame.h"
#include "RdmParameterId.h"

namespace E137_4 {

struct ClientResponse {
  uint8_t responseType = 0;  // 0 ACK, 2 NACK_REASON, 3 ACK_OVERFLOW
  uint16_t nackReason = 0;
  std::vector<uint8_t> parameterData;
};

struct TransferTiming {
  uint8_t blockSize = 1;
  uint32_t initialDelayMs = 0;
  uint16_t interPacketDelayMs = 0;
  uint32_t accumulatedByteCount = 0;
  uint16_t accumulatedByteDelayMs = 0;
  uint16_t validationDelayMs = 0;
};

struct TransferProgress {
  uint8_t fileId = 0;
  uint32_t transferred = 0;
  uint32_t total = 0;
  std::string phase;
  uint32_t waitMs = 0;
  TransferTiming timing;
  uint32_t estimatedRemainingMs = 0;
};

struct FileInfo {
  uint8_t fileId = 0;
  uint32_t capabilities = 0;
  std::string description;
  std::string suffix;
  bool writable = false;
  bool downloadable = false;
  uint32_t downloadSize = 0;
  uint8_t downloadBlockSize = 0;
};

struct FileList {
  std::vector<FileInfo> files;
  bool truncated = false;
};

struct UploadResult {
  uint8_t fileId = 0;
  uint32_t size = 0;
  uint16_t crc16 = 0;
};

class TransferCancelled : public std::runtime_error {
 public:
  TransferCancelled() : std::runtime_error("FTC transfer cancelled") {}
};

class DeviceReportedError : public std::runtime_error {
 public:
  explicit DeviceReportedError(uint8_t status)
      : std::runtime_error(ftcStatusText(status)), status_(status) {}
  uint8_t status() const { return status_; }

 private:
  uint8_t status_;
};

// The device does not know a file-transfer parameter (NACK UNKNOWN_PID): a property of the
// device, like a device without an RDM UID, so callers answer it as a refused request.
class FileTransferUnsupported : public std::invalid_argument {
 public:
  explicit FileTransferUnsupported(const std::string& parameterName)
      : std::invalid_argument("Device does not support RDM file transfer (it answered " +
                              parameterName + " with UNKNOWN_PID)") {}
};

// The process-wide session id: 1, 2, ..., 254, 1, ...
uint8_t nextFtcSessionId();
// "UNKNOWN_PID", "FORMAT_ERROR", ...; "UNKNOWN_NACK_REASON" for other values.
std::string nackReasonName(uint16_t reason);
// The remaining-time estimate of a progress report (0xFFFFFFFF when it does not fit).
uint32_t estimateRemainingMs(uint32_t transferred, uint32_t total, const TransferTiming& timing,
                             uint32_t waitMs);

class Client {
 public:
  using Exchange = std::function<std::optional<ClientResponse>(
      rdm::RDMCommandClass, rdm::RDMParameterID, std::span<const uint8_t>)>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  using Progress = std::function<void(const TransferProgress&)>;
  using Cancel = std::function<bool(uint8_t sessionId)>;

  // Downloads larger than this are refused; nothing larger is reserved.
  static constexpr size_t kDefaultMaxDownloadSize = 16u * 1024 * 1024;

  // Blocks the calling thread on the monotonic clock.
  static void defaultSleeper(std::chrono::milliseconds duration);

  explicit Client(Exchange exchange, Sleeper sleeper = &Client::defaultSleeper,
                  size_t maxDownloadSize = kDefaultMaxDownloadSize);

  FileList listFiles();
  std::vector<uint8_t> download(uint8_t fileId, std::span<const uint8_t> key,
                                const Progress& progress = {}, const Cancel& cancel = {});
  UploadResult upload(uint8_t fileId, std::span<const uint8_t> data, const Progress& progress = {},
                      const Cancel& cancel = {});

 private:
  struct Transfer;

  ClientResponse request(rdm::RDMCommandClass commandClass, rdm::RDMParameterID pid,
                         std::span<const uint8_t> data);
  ClientResponse initiate(std::span<const uint8_t> data);
  void cancel(uint8_t sessionId);
  void throwIfCancelled(const Transfer& transfer);
  [[noreturn]] void cancelBusyResponder(uint8_t sessionId);
  void reportWait(const Transfer& transfer, const char* phase, uint32_t waitMs);
  void reportTransfer(const Transfer& transfer);
  // reportWait, sleep, throwIfCancelled.
  void pause(const Transfer& transfer, const char* phase, uint32_t waitMs);
  // One reading of the device's file list from its first page; false when a page went
  // unanswered.
  bool readFileList(FileList& list);
  // Whether the device's own count shows it sent nothing past `received` in this session.
  bool deviceSentNoMore(const Transfer& transfer, size_t received);

  Exchange exchange_;
  Sleeper sleeper_;
  size_t maxDownloadSize_;
};

}  // namespace E137_4
