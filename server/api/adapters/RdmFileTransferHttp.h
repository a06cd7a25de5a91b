#pragma once

// RDM file transfer over HTTP: the upload and download routes, their parsers, and the device
// core's transfer operations as the adapter calls them. Transfers block for seconds to minutes,
// so each runs as a job of the server's worker pool, which answers when it has ended; one
// transfer per device at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Reply.h"
#include "Router.h"

namespace mx::http {

namespace core {
class WorkerPool;
}

inline constexpr std::uint64_t kFtcUploadBodyCap = 17u << 20;
inline constexpr std::uint64_t kFtcUploadFileLimit = 16u << 20;
inline constexpr std::uint64_t kFtcFileIdTextLimit = 64;
inline constexpr std::uint64_t kFtcDownloadBodyLimit = 64u << 10;
inline constexpr std::size_t kFtcDownloadKeyMaxBytes = 16;

// The transfer operations of the device core, as their signatures stand there.
class IRdmFileTransferCore {
 public:
  virtual ~IRdmFileTransferCore() = default;
  // Throws DeviceNotFoundError when no device has the id.
  virtual void requireDevice(const std::string& deviceId) = 0;
  // {"status": "ok", "fileId", "size", "crc16"}
  virtual nlohmann::json deviceDeviceIdRdmFtcFileUploadPost(const std::string& deviceId,
                                                            std::uint8_t fileId,
                                                            std::span<const std::uint8_t> data) = 0;
  virtual void deviceDeviceIdRdmFtcFileDownloadGet(const std::string& deviceId, std::uint8_t fileId,
                                                   std::span<const std::uint8_t> key,
                                                   std::vector<std::uint8_t>& bytes,
                                                   std::string& fileName) = 0;
};

// A file id 0 to 254: leading white space, an optional sign, digits and nothing after, within
// 32 bits; negative values are refused.
std::optional<std::uint8_t> parseFtcFileId(std::string_view text);
// The "fileId" member of a JSON object: a string read as above, or an integer 0 to 254.
std::optional<std::uint8_t> readFtcFileIdFromJson(const nlohmann::json& value);
// Hexadecimal pairs, high nibble first, at most 16 bytes; blanks, "-", ":" and "_" between
// them are dropped.
std::optional<std::vector<std::uint8_t>> parseHexKey(std::string_view text);

// Which devices have a transfer running or queued; shared with the jobs, which give their
// device back when they end, however they end.
class FtcTransferSlots {
 public:
  // False when the device has one already.
  bool claim(const std::string& deviceKey);
  void release(const std::string& deviceKey);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> running_;
};

class RdmFileTransferHttp {
 public:
  RdmFileTransferHttp(std::shared_ptr<IRdmFileTransferCore> core, core::WorkerPool& workers);

  // The upload route's hook before any body byte: 404 for a device that is not there.
  core::HeaderDecision checkUploadDevice(const std::string& deviceId) const;
  core::PartDecision decideUploadPart(const core::PartHeader& header,
                                      const std::vector<core::PartHeader>& earlier) const;
  // The upload's finish handler: the form's parts are in the request.
  void handleStreamedRdmFtcUpload(const core::Request& request, const core::Reply& reply,
                                  const std::string& deviceId);
  void handleRdmFtcDownload(const core::Request& request, const core::Reply& reply,
                            const std::string& deviceId);

  const std::shared_ptr<FtcTransferSlots>& slots() const { return slots_; }

 private:
  template <class Transfer>
  void start(const core::Reply& reply, const std::string& deviceId, Transfer transfer);

  std::shared_ptr<IRdmFileTransferCore> core_;
  core::WorkerPool& workers_;
  std::shared_ptr<FtcTransferSlots> slots_ = std::make_shared<FtcTransferSlots>();
};

// The two routes, POST only: "/api/device/{deviceId}/rdm-ftc/upload" (streamed form) and
// "/api/device/{deviceId}/rdm-ftc/download" (JSON body of at most 64 KiB).
void registerRdmFileTransferRoutes(core::Router& router,
                                   std::shared_ptr<RdmFileTransferHttp> transfers);

}  // namespace mx::http
