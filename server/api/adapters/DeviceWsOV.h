#pragma once

// The WebSocket face of the device operations: subscriptions to "device/" topics (a device's
// firmware session and the recently completed updates at once for their topics), the device
// requests, the device-family settings and the endpoint demands a session holds until it
// closes. Runs on the handler thread; the file listing alone runs as a worker job, since it
// waits on the file-transfer lock a running transfer holds for minutes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArtNetPortUpdate.h"
#include "CommandResponse.h"
#include "DeviceDetails.h"
#include "DeviceDeviceIdIpConfigPost_request.h"
#include "FirmwareUpdateSessionSnapshot.h"
#include "IWsHandler.h"
#include "PropertyUpdateTracker.h"
#include "TolvexEndpoint.h"
#include "UpdateDeviceNameRequest.h"
#include "UpdateDmxPersonalityRequest.h"
#include "UpdateDmxStartAddressRequest.h"
#include "UpdateTolvexProperty.h"
#include "_device__deviceId__cues_get_200_response.h"

namespace mx::core {
class DeviceApiOV;
}

namespace mx::ws {

namespace device_model = org::openapitools::server::model;

class DeviceApiWsBase {
 public:
  virtual ~DeviceApiWsBase() = default;
  virtual void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                              IWsSubscriptionStore& store) = 0;
  virtual void publishDeviceDetails(const std::shared_ptr<WsSession>& session,
                                    const WsEnvelope& envelope, const std::string& deviceId) = 0;
};

// What the adapter calls of the device core and its controller; the core in production,
// fakes in tests.
class IDeviceWsOperations {
 public:
  using CommandResponse = device_model::CommandResponse;
  using CuesResponse = device_model::_device__deviceId__cues_get_200_response;

  virtual ~IDeviceWsOperations() = default;
  virtual CommandResponse deviceDeviceIdDeviceNamePost(
      const std::string& deviceId, const device_model::UpdateDeviceNameRequest& request) = 0;
  virtual CommandResponse deviceDeviceIdIpConfigPost(
      const std::string& deviceId,
      const device_model::DeviceDeviceIdIpConfigPost_request& request) = 0;
  virtual CommandResponse deviceDeviceIdDmxStartAddressPost(
      const std::string& deviceId, const device_model::UpdateDmxStartAddressRequest& request) = 0;
  virtual CommandResponse deviceDeviceIdDmxPersonalityPost(
      const std::string& deviceId, const device_model::UpdateDmxPersonalityRequest& request) = 0;
  virtual CommandResponse deviceDeviceIdArtnetPortPost(
      const std::string& deviceId, const device_model::ArtNetPortUpdate& update) = 0;
  virtual CommandResponse deviceDeviceIdIdentifyStatusPost(const std::string& deviceId,
                                                           const std::string& status) = 0;
  virtual CommandResponse deviceDeviceIdRebootPost(const std::string& deviceId) = 0;
  virtual CommandResponse deviceDeviceIdFirmwareUpdatePost(const std::string& deviceId) = 0;
  virtual CommandResponse deviceDeviceIdFactoryResetPost(const std::string& deviceId) = 0;
  virtual CuesResponse deviceDeviceIdCuesGet(const std::string& deviceId) = 0;
  virtual CommandResponse deviceDeviceIdSensorsRefreshPost(const std::string& deviceId,
                                                           bool allowPassiveTransport) = 0;
  virtual nlohmann::json deviceDeviceIdSensorTimelineGet(const std::string& deviceId,
                                                         uint32_t sensorId) = 0;
  virtual nlohmann::json deviceDeviceIdRdmFtcFilesGet(const std::string& deviceId) = 0;
  virtual nlohmann::json deviceDeviceIdRdmFtcCancelPost(const std::string& deviceId) = 0;
  virtual device_model::DeviceDetails deviceDeviceIdDetailsGet(const std::string& deviceId) = 0;
  virtual CommandResponse deviceDeviceIdTolvexPost(
      const std::string& deviceId, const device_model::UpdateTolvexProperty& update) = 0;
  virtual bool requestTolvexEndpoints(const std::string& deviceId,
                                      const std::vector<tolvex::TolvexEndpoint>& endpoints,
                                      bool active) = 0;
  virtual void releaseTolvexEndpoints(const std::string& deviceId,
                                      const std::vector<tolvex::TolvexEndpoint>& endpoints,
                                      bool active) = 0;
  virtual impl::FirmwareUpdateSessionSnapshot getFirmwareUpdateSession(
      const std::string& deviceId) = 0;
  virtual std::vector<PropertyUpdateRecord> listPropertyUpdates() = 0;
};

// One endpoint demand of a session; ordered by device id, endpoint, then priority.
struct TolvexEndpointDemand {
  std::string deviceId;
  tolvex::TolvexEndpoint endpoint = tolvex::TolvexEndpoint::Index;
  bool active = false;
  friend auto operator<=>(const TolvexEndpointDemand&, const TolvexEndpointDemand&) = default;
};

using TolvexDemandCounts = std::map<TolvexEndpointDemand, unsigned>;

// The device id of "device/firmware-state/<id>"; nothing for the bare prefix or another op.
std::optional<std::string> parseFirmwareStateTopic(std::string_view op);
// The one-member update of a "device/update/tolvex/" op: the member's value, or "value" when
// the member is absent. Nothing with an empty error for an op outside the table, or with
// "Missing tolvex payload field: <member>". A value of the wrong kind throws the JSON error.
std::optional<device_model::UpdateTolvexProperty> decodeTolvexUpdate(std::string_view op,
                                                                     const nlohmann::json& payload,
                                                                     std::string& error);
// "IpConfig" ... "OutputPorts", case as given; nothing for any other name (or "Index").
std::optional<tolvex::TolvexEndpoint> tolvexEndpointFromName(std::string_view name);
// The named endpoints of an array, in order with duplicates; anything else gives none.
std::vector<tolvex::TolvexEndpoint> parseTolvexEndpoints(const nlohmann::json& value);
// A number cut toward zero, or a boolean as 0 or 1; std::invalid_argument outside 32 unsigned
// bits, the JSON library's type error for anything but a number or a boolean.
uint32_t readSensorId(const nlohmann::json& value);

}  // namespace mx::ws

class DeviceWsOV : public mx::ws::DeviceApiWsBase, public mx::ws::IWsHandler {
 public:
  // Runs a job off the handler thread; throws std::system_error when it cannot take one.
  // Empty: jobs run at once on the caller's thread.
  using JobRunner = std::function<void(std::function<void()>)>;

  // The core outlives the adapter and its jobs.
  explicit DeviceWsOV(mx::core::DeviceApiOV& deviceApi, JobRunner jobs = {});
  explicit DeviceWsOV(std::shared_ptr<mx::ws::IDeviceWsOperations> operations, JobRunner jobs = {});
  ~DeviceWsOV() override;

  void handleEnvelope(const std::shared_ptr<mx::ws::WsSession>& session,
                      const mx::ws::WsEnvelope& envelope,
                      mx::ws::IWsSubscriptionStore& store) override;
  void publishDeviceDetails(const std::shared_ptr<mx::ws::WsSession>& session,
                            const mx::ws::WsEnvelope& envelope,
                            const std::string& deviceId) override;
  // Releases every endpoint demand the session still holds.
  void onSessionClosed(const std::string& sessionId) override;

  // The session's demands now (tests and diagnostics).
  mx::ws::TolvexDemandCounts demandsOf(const std::string& sessionId);

  // The request table's ops, then the other request ops (for the fuzz target).
  static std::vector<std::string> requestOps();

 private:
  using Session = std::shared_ptr<mx::ws::WsSession>;

  void subscribe(const Session& session, const mx::ws::WsEnvelope& envelope,
                 mx::ws::IWsSubscriptionStore& store);
  void request(const Session& session, const mx::ws::WsEnvelope& envelope);
  void dispatch(const Session& session, const mx::ws::WsEnvelope& envelope,
                const nlohmann::json& payload);
  void listFtcFiles(const Session& session, const mx::ws::WsEnvelope& envelope,
                    const nlohmann::json& payload);
  void tolvexUpdate(const Session& session, const mx::ws::WsEnvelope& envelope,
                    const nlohmann::json& payload);
  void endpointDemand(const Session& session, const mx::ws::WsEnvelope& envelope,
                      const nlohmann::json& payload, bool request);

  std::shared_ptr<mx::ws::IDeviceWsOperations> operations_;
  JobRunner jobs_;
  // Taken on the handler thread only: the core's request runs under it.
  std::mutex demandMutex_;
  std::map<std::string, mx::ws::TolvexDemandCounts> demands_;
};
