/*
 * Builds the command replies, resolves device ids, gates uploads and implements the shared steps
 * of a changing operation. An operation creates a DeviceOperation and runs its id, resolve and
 * read-only steps in that order, since the last one reads the device that resolve stored. A step
 * that refuses returns a finished reply, and an empty optional means go on. Refusals that belong
 * in the activity feed pass through rejectedResponse, which needs the resolved device. The
 * constructor also connects the network managers' RDM responses to the file-transfer state.
 */
#include "DeviceApiOV.h"

#include <nlohmann/json.hpp>

#include "DeviceNotFoundError.h"
#include "DeviceOperation.h"
#include "IDeviceActivityLogger.h"
#include "INetworkManagers.h"
#include "RdmFtcState.h"
#include "StringFunctions.h"
#include "UIDevice.h"
#include "UnifiedDevice.h"

namespace mx::core {

namespace {
// HTTP statuses, sent in the reply as decimal text. Here 403 is used only for read-only devices
// and 409 only for the firmware update pause.
constexpr int kOk = 200;
constexpr int kBadRequest = 400;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kConflict = 409;
}  // namespace

// The controller is held by reference and the other three as raw pointers, so none is owned and
// each must outlive its use here. Null network managers are accepted: no listener is then
// registered.
DeviceApiOV::DeviceApiOV(IDeviceController& controller, const FirmwareCatalog* firmwareCatalog,
                         INetworkManagers* networkManagers, INetworkController* networkController)
    : controller_(controller),
      networkController_(networkController),
      firmwareCatalog_(firmwareCatalog),
      networkManagers_(networkManagers),
      ftc_(std::make_shared<FtcState>()) {
  // Nothing unregisters the listener, so it holds the state only weakly.
  if (networkManagers_ != nullptr) {
    // The lambda captures the state and not `this`, so a response arriving after this object is
    // gone touches no dead member.
    networkManagers_->addRdmResponseListener(
        [state = std::weak_ptr<FtcState>(ftc_)](const RdmResponseDetails& details) {
          // lock() keeps the state alive for the length of queue(), even if the destructor runs on
          // another thread meanwhile. Once the state is gone, the response is dropped.
          if (const auto locked = state.lock()) locked->queue(details);
        });
  }
}

// Drops this object's reference to the file-transfer state; a listener call that has already
// locked it keeps it alive until that call returns.
DeviceApiOV::~DeviceApiOV() = default;

// The repository is not owned, and the pointer stays null until this is called.
void DeviceApiOV::setActivityLogRepository(IActivityLogRepository* repository) {
  activityLogRepository_ = repository;
}

void DeviceApiOV::setJsonPublisher(JsonPublisher publisher) {
  jsonPublisher_ = std::move(publisher);
}

void DeviceApiOV::tick() { controller_.tick(); }

// The id is passed on as text, neither parsed nor resolved here, and the controller's answer is
// returned unchanged.
bool DeviceApiOV::requestTolvexEndpoints(const std::string& deviceId,
                                         const std::vector<tolvex::TolvexEndpoint>& endpoints,
                                         tolvex::EndpointDemandPriority priority) {
  return controller_.requestTolvexEndpoints(deviceId, endpoints, priority);
}

void DeviceApiOV::releaseTolvexEndpoints(const std::string& deviceId,
                                         const std::vector<tolvex::TolvexEndpoint>& endpoints,
                                         tolvex::EndpointDemandPriority priority) {
  controller_.releaseTolvexEndpoints(deviceId, endpoints, priority);
}

// ---- replies ----

DeviceApiOV::CommandResponse DeviceApiOV::makeCommandResponse(const std::string& type, int status,
                                                              const std::string& message,
                                                              const std::string& requestId,
                                                              bool deviceWillDisconnect) {
  CommandResponse response;
  response.setType(type);
  response.setStatus(std::to_string(status));
  response.setMessage(message);
  response.setRequestId(requestId);
  // Set only when true, so other replies leave the field as the model initialises it.
  if (deviceWillDisconnect) response.setDeviceWillDisconnect(true);
  return response;
}

DeviceApiOV::CommandResponse DeviceApiOV::commandErrorResponse(int status,
                                                               const std::string& message) {
  return makeCommandResponse("error", status, message, "", false);
}

DeviceApiOV::CommandResponse DeviceApiOV::commandSuccessResponse(const std::string& requestId,
                                                                 bool deviceWillDisconnect) {
  return makeCommandResponse("success", kOk, "Command executed successfully", requestId,
                             deviceWillDisconnect);
}

// get_if gives null when the error holds another alternative, and the && then skips the
// dereference, so such errors get 400. DeviceError::Unsupported also gives 400;
// PausedForFirmwareUpdate gives 409.
int DeviceApiOV::commandErrorStatus(const CommandError& error) {
  const auto* device = std::get_if<DeviceError>(&error);
  return device && *device == DeviceError::PausedForFirmwareUpdate ? kConflict : kBadRequest;
}

// On success the result's text becomes the request id of the reply. On failure the status and
// message both come from the error, and deviceWillDisconnect is ignored.
DeviceApiOV::CommandResponse DeviceApiOV::commandResultResponse(const CommandResult& result,
                                                                bool deviceWillDisconnect) {
  if (result) return commandSuccessResponse(commandResultText(result), deviceWillDisconnect);
  return commandErrorResponse(commandErrorStatus(result.error()),
                              std::string(commandErrorMessage(result.error())));
}

// Uses the same 409 as commandErrorStatus, so a client sees one status whether the pause is found
// before a command is sent or reported by the command.
DeviceApiOV::CommandResponse DeviceApiOV::pausedResponse() {
  return commandErrorResponse(kConflict, kPausedMessage);
}

DeviceApiOV::CommandResponse DeviceApiOV::rejectedResponse(
    const ResolvedDevice& device, DevicePropertyType property, const std::string& summary,
    const std::string& message, const std::string& requestId, int status) {
  IDeviceActivityLogger* logger = controller_.activityLogger();
  // Only the event depends on the logger and the UI record; the error reply is returned either
  // way.
  if (logger != nullptr && device.uiDevice) {
    logger->onEvent(PropertyChangeFailedEvent{device.uiDevice->getId(), property, summary, message,
                                              requestId, "rejected"});
  }
  // The request id goes into the event alone, as the error reply takes just the status and
  // message.
  return commandErrorResponse(status, message);
}

// ---- resolution and helpers ----

ResolvedDevice DeviceApiOV::resolveDeviceOrThrow(const std::string& deviceId) {
  ResolvedDevice device = controller_.resolveDevice(deviceId);
  // A null unifiedDevice is how the controller's result shows that the id matched no device.
  if (device.unifiedDevice == nullptr) throw DeviceNotFoundError("Device not found: " + deviceId);
  return device;
}

// Called for its exception only; the resolved device is discarded.
void DeviceApiOV::requireDevice(const std::string& deviceId) { resolveDeviceOrThrow(deviceId); }

// `error` is written only when nullopt is returned. For example, "LLRP" is lowered to "llrp" and
// gives Llrp, while "usb" matches nothing and sets the error.
std::optional<IpConfigTransport> DeviceApiOV::parseIpConfigTransport(
    const std::optional<std::string>& text, std::string& error) {
  if (!text || text->empty()) return IpConfigTransport::Auto;
  const std::string lower = StringFunctions::toLower(*text);
  if (lower == "auto") return IpConfigTransport::Auto;
  if (lower == "artnet") return IpConfigTransport::ArtNet;
  if (lower == "llrp") return IpConfigTransport::Llrp;
  error = "Unsupported transport value for ipConfig";
  return std::nullopt;
}

std::pair<std::string, std::string> DeviceApiOV::tolvexOperationActivity(
    const UpdateTolvexProperty& update) {
  constexpr const char* kChange = "api.device.property_change";
  // The order of the rows decides the result when several members are set: with both settings and
  // runCue set, the settings row wins. A new member needs a row here, or an update holding only
  // that member is reported as "unknown".
  const std::pair<bool, std::pair<const char*, const char*>> members[] = {
      {update.settingsIsSet(), {kChange, "settings"}},
      {update.dmxPortsIsSet(), {kChange, "dmx_ports"}},
      {update.dmxInputsIsSet(), {kChange, "dmx_inputs"}},
      {update.dmxMergeIsSet(), {kChange, "dmx_merge"}},
      {update.ipConfigIsSet(), {kChange, "ip_config"}},
      {update.networkPortsIsSet(), {kChange, "network_ports"}},
      {update.networkQoSIsSet(), {kChange, "network_qos"}},
      {update.networkVlanIsSet(), {kChange, "network_vlan"}},
      {update.networkIgmpIsSet(), {kChange, "network_igmp"}},
      {update.cueSettingsIsSet(), {kChange, "cue_settings"}},
      {update.runCueIsSet(), {"api.device.cue_run", "run_cue"}},
      {update.saveCueIsSet(), {kChange, "save_cue"}},
      {update.cueOptionIsSet(), {kChange, "cue_option"}},
      {update.loadUserPresetIsSet(), {"api.device.preset_load", "load_user_preset"}},
      {update.loadFactoryPresetIsSet(), {"api.device.preset_load", "load_factory_preset"}},
      {update.saveUserPresetIsSet(), {kChange, "save_user_preset"}},
      {update.remoteInputsIsSet(), {kChange, "remote_inputs"}},
      {update.remoteInputSettingsIsSet(), {kChange, "remote_input_settings"}},
      {update.outputPortsIsSet(), {kChange, "output_ports"}},
      {update.emergencyCueIsSet(), {kChange, "emergency_cue"}},
      {update.testEmergencyCueIsSet(), {kChange, "test_emergency_cue"}},
  };
  for (const auto& [set, activity] : members) {
    if (set) return {activity.first, activity.second};
  }
  return {kChange, "unknown"};
}

// The checks run from general to specific and the first failure decides the reply. These refusals
// return plain error replies and add no entry to the activity feed.
std::variant<DeviceApiOV::CommandResponse, UploadContext> DeviceApiOV::checkUploadAllowed(
    const std::string& deviceId) {
  // Tested before anything touches the device, so no transport is requested during the pause.
  if (controller_.isCommunicationPaused()) return pausedResponse();
  if (!controller_.isTolvexEnabled()) {
    return commandErrorResponse(kBadRequest, "TOLVEX protocol is disabled");
  }
  const std::optional<Uuid> uuid = StringFunctions::parseUuid(deviceId);
  if (!uuid) return commandErrorResponse(kBadRequest, "Invalid uuid");
  // Asks for a TOLVEX transport instead of merely resolving the device, since the upload needs a
  // client. It follows the pause, protocol and id checks, so a request refused by those never gets
  // this far.
  ResolvedDevice device = controller_.ensureTolvexTransport(deviceId);
  if (device.unifiedDevice == nullptr) return commandErrorResponse(kNotFound, "Device not found");
  if (device.isReadOnly()) return commandErrorResponse(kForbidden, "Device is in read-only mode");
  if (!device.tolvexClient()) {
    // Both cases answer 400, but the message differs: a device with TOLVEX info has only lost its
    // connection for now, while one without it is reported as unsupported.
    if (device.unifiedDevice->getDeviceInfo(UnifiedDevice::Protocol::TOLVEX) != nullptr) {
      return commandErrorResponse(kBadRequest,
                                  "Tolvex connection is not currently available for this device");
    }
    return commandErrorResponse(kBadRequest,
                                std::string(commandErrorMessage(DeviceError::Unsupported)));
  }
  // Each permitted upload gets a new request id, and the device id is written from the parsed
  // UUID, not from the caller's text.
  OVLogging::LogContext context;
  context.requestId(StringFunctions::generateUuidString())
      .deviceId(StringFunctions::uuidToString(*uuid));
  return UploadContext{std::move(device), std::move(context)};
}

// ---- the shared steps of a changing operation ----

namespace detail {

// Only validates: the parsed UUID is dropped and later steps use the text. No device is resolved
// yet, so the refusal is logged but cannot reach the activity feed.
std::optional<DeviceApiOV::CommandResponse> DeviceOperation::parseDeviceId(
    const std::string& deviceId, const char* function, int line) {
  if (StringFunctions::parseUuid(deviceId)) return std::nullopt;
  record(kWarning, kRejected, function, line).message("Could not parse device ID as UUID");
  return DeviceApiOV::commandErrorResponse(kBadRequest, "Invalid uuid");
}

// Stores the result in device_ for the later steps, even when nothing was found. Passing false for
// logNotFound silences the record but not the 404 reply.
std::optional<DeviceApiOV::CommandResponse> DeviceOperation::resolve(const std::string& deviceId,
                                                                     bool logNotFound,
                                                                     const char* function,
                                                                     int line) {
  device_ = controller().resolveDevice(deviceId);
  if (device_.unifiedDevice != nullptr) return std::nullopt;
  if (logNotFound) record(kWarning, kRejected, function, line).message("Device not found");
  return DeviceApiOV::commandErrorResponse(kNotFound, "Device not found");
}

// Must follow a successful resolve. The refusal goes to the activity feed but writes no log
// record.
std::optional<DeviceApiOV::CommandResponse> DeviceOperation::checkReadOnly() {
  if (!device_.isReadOnly()) return std::nullopt;
  return reject(property_, summary_, "Device is in read-only mode", kForbidden);
}

// For invalid requests, hence the fixed 400. The function and line are passed on so that the
// record names the calling operation.
DeviceApiOV::CommandResponse DeviceOperation::refuse(const std::string& message, bool logged,
                                                     const char* function, int line) {
  if (logged) record(kWarning, kRejected, function, line).message(message);
  return reject(property_, summary_, message, kBadRequest);
}

// Takes its own property and summary, so an operation can report a refusal under others than those
// it was constructed with. The request id comes from the scope.
DeviceApiOV::CommandResponse DeviceOperation::reject(DevicePropertyType property,
                                                     const std::string& summary,
                                                     const std::string& message, int status) {
  return api_.rejectedResponse(device_, property, summary, message, requestId(), status);
}

}  // namespace detail

}  // namespace mx::core
