#pragma once

// The core behind every device route and device WebSocket request. The operations run on the
// caller's thread (the HTTP event loop, the WebSocket handler, upload workers) and answer at
// once: an accepted change carries the request id the command pipeline tracks it under, a
// refusal its status and reason. Nothing here waits on a device or holds a lock of its own,
// except the RDM file-transfer operations; `tick` runs on the runtime's tick thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CommandResult.h"
#include "DeviceApiOVBase.h"
#include "DevicePropertyType.h"
#include "IDeviceController.h"
#include "OVLogging.h"
#include "RdmExchangeTiming.h"
#include "RdmUid.h"
#include "ResolvedDevice.h"
#include "UpdateTolvexProperty.h"

class IActivityLogRepository;
class INetworkController;
class INetworkManagers;
struct RdmResponseDetails;

namespace E137_4 {
class Client;
struct ClientResponse;
struct TransferProgress;
}  // namespace E137_4

namespace mx::core {

class FirmwareCatalog;

enum class IpConfigTransport { Auto = 0, ArtNet = 1, Llrp = 2 };

// One RDM file-transfer answer as it was received.
struct QueuedRdmResponse {
  RdmUid sourceUid;
  uint8_t transactionNumber = 0;
  uint8_t commandClass = 0;
  uint16_t parameterId = 0;
  uint8_t responseType = 0;
  uint16_t nackReason = 0;
  std::vector<uint8_t> data;
};

// What an upload may go ahead with: the device and the context of the upload's records.
struct UploadContext {
  ResolvedDevice device;
  OVLogging::LogContext logContext;
};

class DeviceApiOV : public DeviceApiOVBase {
 public:
  using JsonPublisher = std::function<void(const nlohmann::json&)>;
  using UpdateTolvexProperty = org::openapitools::server::model::UpdateTolvexProperty;

  static constexpr const char* kPausedMessage =
      "Device communication is paused for a firmware update";

  DeviceApiOV(IDeviceController& controller, const FirmwareCatalog* firmwareCatalog,
              INetworkManagers* networkManagers, INetworkController* networkController);
  ~DeviceApiOV() override;

  void setActivityLogRepository(IActivityLogRepository* repository);
  void setJsonPublisher(JsonPublisher publisher);

  IDeviceController& deviceController() { return controller_; }
  void tick();
  bool requestTolvexEndpoints(const std::string& deviceId,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              tolvex::EndpointDemandPriority priority);
  void releaseTolvexEndpoints(const std::string& deviceId,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              tolvex::EndpointDemandPriority priority);

  // Reads.
  std::vector<ActivityLogEntry> deviceDeviceIdActivityLogsGet(const std::string& deviceId) override;
  CuesResponse deviceDeviceIdCuesGet(const std::string& deviceId) override;
  DeviceDetails deviceDeviceIdDetailsGet(const std::string& deviceId) override;
  Device deviceDeviceIdGet(const std::string& deviceId) override;

  // Property operations.
  CommandResponse deviceDeviceIdArtnetPortPost(
      const std::string& deviceId,
      const org::openapitools::server::model::ArtNetPortUpdate& request) override;
  CommandResponse deviceDeviceIdDeviceNamePost(
      const std::string& deviceId,
      const org::openapitools::server::model::UpdateDeviceNameRequest& request) override;
  CommandResponse deviceDeviceIdDmxPersonalityPost(
      const std::string& deviceId,
      const org::openapitools::server::model::UpdateDmxPersonalityRequest& request) override;
  CommandResponse deviceDeviceIdDmxStartAddressPost(
      const std::string& deviceId,
      const org::openapitools::server::model::UpdateDmxStartAddressRequest& request) override;
  CommandResponse deviceDeviceIdIdentifyStatusPost(const std::string& deviceId,
                                                   const std::string& status) override;
  CommandResponse deviceDeviceIdIpConfigPost(
      const std::string& deviceId,
      const org::openapitools::server::model::DeviceDeviceIdIpConfigPost_request& request) override;

  // Whole-device operations.
  CommandResponse deviceDeviceIdFactoryResetPost(const std::string& deviceId) override;
  CommandResponse deviceDeviceIdRebootPost(const std::string& deviceId) override;
  CommandResponse deviceDeviceIdFirmwareUpdatePost(const std::string& deviceId) override;

  // Replies.
  static CommandResponse makeCommandResponse(const std::string& type, int status,
                                             const std::string& message,
                                             const std::string& requestId,
                                             bool deviceWillDisconnect);
  static CommandResponse commandErrorResponse(int status, const std::string& message);
  static CommandResponse commandSuccessResponse(const std::string& requestId,
                                                bool deviceWillDisconnect);
  // 409 for the pause, 400 for every other error.
  static int commandErrorStatus(const CommandError& error);
  static CommandResponse commandResultResponse(const CommandResult& result,
                                               bool deviceWillDisconnect);
  static CommandResponse pausedResponse();
  // Reports the refusal to the activity feed (when there is a logger and the device has a UI
  // record) and answers the error reply. The summary goes only to the feed.
  CommandResponse rejectedResponse(const ResolvedDevice& device, DevicePropertyType property,
                                   const std::string& summary, const std::string& message,
                                   const std::string& requestId, int status);

  // RDM file transfer. List, upload and download block for seconds to minutes and hold the
  // file-transfer lock for their whole run, so run them on a worker, never on the HTTP or
  // WebSocket handler thread. Each throws DeviceNotFoundError, std::runtime_error "RDM FTC is
  // unavailable" without network managers, std::invalid_argument "Device does not expose an RDM
  // UID", and passes the client's errors on (E137_4::TransferCancelled,
  // E137_4::DeviceReportedError, std::runtime_error).
  // {"files": [...], "truncated": bool}
  nlohmann::json deviceDeviceIdRdmFtcFilesGet(const std::string& deviceId);
  // {"status": "ok", "fileId", "size", "crc16"}
  nlohmann::json deviceDeviceIdRdmFtcFileUploadPost(const std::string& deviceId, uint8_t fileId,
                                                    std::span<const uint8_t> data);
  void deviceDeviceIdRdmFtcFileDownloadGet(const std::string& deviceId, uint8_t fileId,
                                           std::span<const uint8_t> key,
                                           std::vector<uint8_t>& bytes, std::string& fileName);
  // Takes only the short transfer lock: safe on the handler thread while a transfer runs.
  // {"cancelRequested": true, "sessionId": n or null} or {"cancelRequested": false}
  nlohmann::json deviceDeviceIdRdmFtcCancelPost(const std::string& deviceId);
  // Builds the progress document and hands it to the publisher, when one is set.
  void ftcProgressToJson(const std::string& deviceId, const std::string& direction,
                         const E137_4::TransferProgress& progress);

  // Sensors.
  CommandResponse deviceDeviceIdSensorsRefreshPost(const std::string& deviceId,
                                                   bool allowPassiveTransport);
  // {"samples": [...]}; throws std::invalid_argument for a sensor id above 255.
  nlohmann::json deviceDeviceIdSensorTimelineGet(const std::string& deviceId, uint32_t sensorId);

  // The RDM exchange under the file-transfer client. The listener registered with the network
  // managers lands in onRdmResponse on their receive threads.
  void onRdmResponse(const RdmResponseDetails& details);
  void discardRdmResponses(const RdmUid& uid);
  std::optional<QueuedRdmResponse> waitForRdmResponse(const RdmUid& uid,
                                                      std::optional<uint8_t> transactionNumber,
                                                      uint8_t commandClass, uint16_t parameterId,
                                                      int64_t deadlineNanos);
  std::optional<E137_4::ClientResponse> exchangeRdm(const ResolvedDevice& device, const RdmUid& uid,
                                                    uint8_t commandClass, uint16_t parameterId,
                                                    std::span<const uint8_t> data);
  // Two bytes: their value in tenths of a second, as milliseconds.
  static std::optional<uint32_t> ackTimerDelay(std::span<const uint8_t> data);
  // The client refers to `device`: it must not outlive it.
  E137_4::Client makeFtcClient(const ResolvedDevice& device, const RdmUid& uid);
  void beginFtcTransfer(const std::string& deviceId, const RdmUid& uid);
  void endFtcTransfer(const std::string& deviceId, const RdmUid& uid);
  // Stores the session id of the running transfer; true when a cancel was asked for.
  bool recordFtcSession(const std::string& deviceId, const RdmUid& uid, uint8_t sessionId);
  // Clocks and sleeper of the exchange and of the download's file name (tests).
  void setRdmExchangeTiming(RdmExchangeTiming timing);

  // Resolution; throws DeviceNotFoundError when the id names no device.
  ResolvedDevice resolveDeviceOrThrow(const std::string& deviceId);
  void requireDevice(const std::string& deviceId);

  // Absent or empty is Auto; otherwise "auto", "artnet" or "llrp" in any letter case. Any other
  // text gives nothing and sets `error`.
  static std::optional<IpConfigTransport> parseIpConfigTransport(
      const std::optional<std::string>& text, std::string& error);
  // The action and property text of a device-family operation: its first member set.
  static std::pair<std::string, std::string> tolvexOperationActivity(
      const UpdateTolvexProperty& update);
  // A refusal, or what the upload may go ahead with.
  std::variant<CommandResponse, UploadContext> checkUploadAllowed(const std::string& deviceId);

 private:
  IDeviceController& controller_;
  INetworkController* networkController_;
  const FirmwareCatalog* firmwareCatalog_;
  INetworkManagers* networkManagers_;
  IActivityLogRepository* activityLogRepository_ = nullptr;
  JsonPublisher jsonPublisher_;
  struct FtcStart;
  // Resolution, managers and UID checks, before the file-transfer lock is taken.
  FtcStart startFtcOperation(const std::string& deviceId);

  // Shared with the listener the network managers keep, which may outlive this object.
  struct FtcState;
  std::shared_ptr<FtcState> ftc_;
};

}  // namespace mx::core
