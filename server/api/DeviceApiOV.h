#pragma once

// The core behind every device route and device WebSocket request. The operations run on the
// caller's thread (the HTTP event loop, the WebSocket handler, upload workers) and answer at
// once: an accepted change carries the request id the command pipeline tracks it under, a
// refusal its status and reason. Nothing here waits on a device or holds a lock of its own;
// `tick` runs on the runtime's tick thread.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "CommandResult.h"
#include "DeviceApiOVBase.h"
#include "DevicePropertyType.h"
#include "IDeviceController.h"
#include "OVLogging.h"
#include "ResolvedDevice.h"
#include "UpdateTolvexProperty.h"

class IActivityLogRepository;
class INetworkController;
class INetworkManagers;

namespace mx::core {

class FirmwareCatalog;

enum class IpConfigTransport { Auto = 0, ArtNet = 1, Llrp = 2 };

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
};

}  // namespace mx::core
