#pragma once

// The HTTP face of the device operations: the device route table's handlers over the device
// core, and the streamed device-family image uploads. Every handler runs on the handler
// thread and answers before it returns, except the uploads, which answer once the body is in.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CommandResponse.h"
#include "DeviceApi.h"
#include "RdmFileTransferHttp.h"
#include "TolvexUploadApi.h"

namespace mx::core {
class DeviceApiOVBase;
}

namespace mx::http {

namespace detail {

enum class TolvexUploadKind { Firmware = 0, WebInterface = 1 };
// "firmware" or "web-interface", as the logs write the kind.
std::string_view uploadKindText(TolvexUploadKind kind);

// The HTTP status a command reply is answered with: its status text when that is a complete
// base-10 number naming a status the server knows; otherwise 500, logged with the text.
int commandStatusCodeForResponse(const org::openapitools::server::model::CommandResponse& response);
void replyCommandResponse(const core::Reply& reply,
                          const org::openapitools::server::model::CommandResponse& response);

// Calls the upload operation of `kind` with the handle and answers its verdict; the local copy
// of the handle goes on return.
void respondStreamedTolvexUpload(mx::core::TolvexUploadApi& uploads, TolvexUploadKind kind,
                                 const std::string& deviceId,
                                 std::shared_ptr<const mx::core::TolvexUploadFile> file,
                                 const core::Reply& reply);

}  // namespace detail

inline constexpr std::uint64_t kTolvexUploadBodyCap = 1'207'959'552;
inline constexpr std::uint64_t kTolvexUploadFileLimit = 1'073'741'824;
inline constexpr std::size_t kUploadFileNameMaxBytes = 180;

// The last element of a client's file name, cut to what may go into a path, a log line and a
// multipart header: backslashes count as "/", a ".." element refuses the name, an empty last
// element is "upload.bin", every byte but ASCII letters, digits, "-", "." and "_" becomes
// "_", and at most 180 bytes are kept.
std::optional<std::string> sanitizeUploadFileName(std::string_view fileName);
// uploads/tolvex under the writable root, then a new UUID, "_" and the cleaned name.
std::filesystem::path makeSpoolPath(const std::string& cleanedName);
std::filesystem::path tolvexSpoolFolder();
// The shared handle over a spool file; the last copy's release deletes the file.
std::shared_ptr<const mx::core::TolvexUploadFile> makeSpoolUploadFile(std::filesystem::path path,
                                                                      std::string fileName,
                                                                      std::uint64_t size);

class DeviceHttpOV : public DeviceApi {
 public:
  // Both refer to one object that outlives the listener.
  DeviceHttpOV(mx::core::DeviceApiOVBase& core, mx::core::TolvexUploadApi& uploads);

  void deviceDeviceIdActivityLogsGet(const Request& request, Reply reply,
                                     std::string deviceId) override;
  void deviceDeviceIdArtnetPortPost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::ArtNetPortUpdate body) override;
  void deviceDeviceIdCuesGet(const Request& request, Reply reply, std::string deviceId) override;
  void deviceDeviceIdDeviceNamePost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::UpdateDeviceNameRequest body) override;
  void deviceDeviceIdDmxPersonalityPost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::UpdateDmxPersonalityRequest body) override;
  void deviceDeviceIdDmxStartAddressPost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::UpdateDmxStartAddressRequest body) override;
  void deviceDeviceIdFactoryResetPost(const Request& request, Reply reply,
                                      std::string deviceId) override;
  void deviceDeviceIdFirmwareUpdatePost(const Request& request, Reply reply,
                                        std::string deviceId) override;
  void deviceDeviceIdIdentifyStatusPost(const Request& request, Reply reply, std::string deviceId,
                                        std::string status) override;
  void deviceDeviceIdIpConfigPost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::DeviceDeviceIdIpConfigPost_request body) override;
  void deviceDeviceIdRebootPost(const Request& request, Reply reply, std::string deviceId) override;

  // The streamed uploads' finish handlers: the layer has spooled the body and hands over the
  // request with its parts.
  void tolvexFirmwareUpload(const Request& request, Reply reply, std::string deviceId);
  void tolvexWebInterfaceUpload(const Request& request, Reply reply, std::string deviceId);

  // RDM file transfer over the worker pool; without it the transfer routes are not registered.
  void setFileTransfer(std::shared_ptr<RdmFileTransferHttp> transfers) {
    fileTransfer_ = std::move(transfers);
  }
  const std::shared_ptr<RdmFileTransferHttp>& fileTransfer() const { return fileTransfer_; }

 private:
  mx::core::DeviceApiOVBase& core_;
  mx::core::TolvexUploadApi& uploads_;
  std::shared_ptr<RdmFileTransferHttp> fileTransfer_;
};

// What to do with one part of an image upload form: the first part with a file name is the
// file (refused for its name, or spooled), every other part is ignored.
core::PartDecision decideTolvexUploadPart(const core::PartHeader& header,
                                          const std::vector<core::PartHeader>& earlier,
                                          detail::TolvexUploadKind kind);
// Answers an image upload from the body's parts; the handle goes to the upload operation.
void handleStreamedTolvexUpload(mx::core::TolvexUploadApi& uploads, detail::TolvexUploadKind kind,
                                const core::Request& request, const core::Reply& reply,
                                const std::string& deviceId);

// The streamed device routes and the file-transfer routes, served by `api`; registered after
// every other route.
void registerMultipartUploadRoutes(core::Router& router, std::shared_ptr<DeviceHttpOV> api);

}  // namespace mx::http
