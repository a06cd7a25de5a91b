#pragma once

// The device-family operations on a Tolvex node, each one command that an HTTP exchange with
// the node completes. Each returns the request id or why it was refused; the outcome arrives
// through the coordinator.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CommandCheckResult.h"
#include "CommandResult.h"
#include "DevicePropertyType.h"
#include "IHttpClient.h"
#include "ResolvedDevice.h"
#include "TolvexCueOption.h"
#include "TolvexCueSettings.h"
#include "TolvexDeviceSettingsUpdate.h"
#include "TolvexDmxInputUpdate.h"
#include "TolvexDmxMergeUpdate.h"
#include "TolvexDmxPortUpdate.h"
#include "TolvexEmergencyCueUpdate.h"
#include "TolvexIpConfigUpdate.h"
#include "TolvexLoadFactoryPreset.h"
#include "TolvexLoadUserPreset.h"
#include "TolvexNetworkIgmp.h"
#include "TolvexNetworkPort.h"
#include "TolvexNetworkQoS.h"
#include "TolvexNetworkVlan.h"
#include "TolvexOutputPortUpdate.h"
#include "TolvexRemoteInputSettingsUpdate.h"
#include "TolvexRemoteInputUpdate.h"
#include "TolvexRunCue.h"
#include "TolvexSaveCue.h"
#include "TolvexSaveUserPreset.h"

class UnifiedDevice;

// What the runner tells the device controller. Each may be empty. They run on the tick
// thread, inside the controller core's tick; work that needs the controller's locks goes
// through the controller's follow-up queue.
struct TolvexRunnerCallbacks {
  using IpConfigUpdate = org::openapitools::server::model::TolvexIpConfigUpdate;

  // An IP change was accepted, or cut off while the node may have moved. The device is found
  // again by its id; null when it is gone.
  std::function<void(const std::string& deviceId, const std::string& oldIp,
                     const std::string& newIp, UnifiedDevice* device)>
      onIpChangeApplied;
  // Any other failure of an IP change but a refused login; true: the controller retries it
  // another way under the request id given, and the runner's command fails at once.
  std::function<bool(const std::string& deviceId, const IpConfigUpdate& update,
                     tolvex::HttpResult result, const std::string& requestId)>
      onIpChangeFailed;
  // A factory reset finished as Success or PartialSuccess.
  std::function<void(const std::string& deviceId)> onDeviceResetting;
  std::function<void(const std::string& deviceId, DevicePropertyType property,
                     const std::string& requestId, const std::string& commandId,
                     tolvex::HttpResult result, const std::string& fileName)>
      onUploadAwaitingConfirmation;
  std::function<void(const std::string& requestId, uint64_t transferred, uint64_t total)>
      onUploadProgress;
  std::function<void(const std::string& deviceId, const std::string& nodeIp, UnifiedDevice* device)>
      onPresetConnectionLost;
};

class ITolvexCommandRunner {
 public:
  using Completion = std::function<void(const CommandCheckResult&)>;
  using SettingsUpdate = org::openapitools::server::model::TolvexDeviceSettingsUpdate;
  using DmxPortUpdate = org::openapitools::server::model::TolvexDmxPortUpdate;
  using DmxInputUpdate = org::openapitools::server::model::TolvexDmxInputUpdate;
  using DmxMergeUpdate = org::openapitools::server::model::TolvexDmxMergeUpdate;
  using NetworkPort = org::openapitools::server::model::TolvexNetworkPort;
  using NetworkQoS = org::openapitools::server::model::TolvexNetworkQoS;
  using NetworkVlan = org::openapitools::server::model::TolvexNetworkVlan;
  using NetworkIgmp = org::openapitools::server::model::TolvexNetworkIgmp;
  using CueSettings = org::openapitools::server::model::TolvexCueSettings;
  using RunCue = org::openapitools::server::model::TolvexRunCue;
  using SaveCue = org::openapitools::server::model::TolvexSaveCue;
  using CueOption = org::openapitools::server::model::TolvexCueOption;
  using LoadUserPreset = org::openapitools::server::model::TolvexLoadUserPreset;
  using LoadFactoryPreset = org::openapitools::server::model::TolvexLoadFactoryPreset;
  using SaveUserPreset = org::openapitools::server::model::TolvexSaveUserPreset;
  using RemoteInputUpdate = org::openapitools::server::model::TolvexRemoteInputUpdate;
  using RemoteInputSettingsUpdate =
      org::openapitools::server::model::TolvexRemoteInputSettingsUpdate;
  using OutputPortUpdate = org::openapitools::server::model::TolvexOutputPortUpdate;
  using EmergencyCueUpdate = org::openapitools::server::model::TolvexEmergencyCueUpdate;

  virtual ~ITolvexCommandRunner() = default;

  virtual void setCallbacks(TolvexRunnerCallbacks callbacks) = 0;
  // Non-zero `state` means on. The completion runs once with the final result, unless the
  // operation is refused.
  virtual CommandResult identify(const ResolvedDevice& device, uint8_t state,
                                 const std::optional<std::string>& requestId,
                                 Completion onComplete) = 0;
  virtual CommandResult setSettings(const ResolvedDevice& device, const SettingsUpdate& update,
                                    const std::optional<std::string>& requestId) = 0;
  // Entry i is the node's port or input i + 1; entries that set nothing are left alone.
  virtual CommandResult setDmxPorts(const ResolvedDevice& device,
                                    const std::vector<DmxPortUpdate>& ports) = 0;
  virtual CommandResult setDmxInputs(const ResolvedDevice& device,
                                     const std::vector<DmxInputUpdate>& inputs) = 0;
  virtual CommandResult setDmxMerge(const ResolvedDevice& device, const DmxMergeUpdate& merge) = 0;
  virtual CommandResult setIpConfig(const ResolvedDevice& device,
                                    const TolvexRunnerCallbacks::IpConfigUpdate& update) = 0;
  virtual CommandResult rebootDevice(const ResolvedDevice& device,
                                     const std::optional<std::string>& requestId) = 0;
  virtual CommandResult factoryResetDevice(const ResolvedDevice& device,
                                           const std::optional<std::string>& requestId) = 0;
  virtual CommandResult setRemoteInputs(const ResolvedDevice& device,
                                        const std::vector<RemoteInputUpdate>& inputs) = 0;
  virtual CommandResult setRemoteInputSettings(const ResolvedDevice& device,
                                               const RemoteInputSettingsUpdate& settings) = 0;
  virtual CommandResult setNetworkPorts(const ResolvedDevice& device,
                                        const std::vector<NetworkPort>& ports) = 0;
  virtual CommandResult setNetworkQoS(const ResolvedDevice& device, const NetworkQoS& qos) = 0;
  virtual CommandResult setNetworkVlan(const ResolvedDevice& device, const NetworkVlan& vlan) = 0;
  virtual CommandResult setNetworkIgmp(const ResolvedDevice& device, const NetworkIgmp& igmp) = 0;
  virtual CommandResult saveCueSettings(const ResolvedDevice& device,
                                        const CueSettings& settings) = 0;
  virtual CommandResult runCue(const ResolvedDevice& device, const RunCue& cue) = 0;
  virtual CommandResult saveCue(const ResolvedDevice& device, const SaveCue& cue) = 0;
  virtual CommandResult setCueOption(const ResolvedDevice& device, const CueOption& option) = 0;
  virtual CommandResult loadUserPreset(const ResolvedDevice& device,
                                       const LoadUserPreset& preset) = 0;
  virtual CommandResult loadFactoryPreset(const ResolvedDevice& device,
                                          const LoadFactoryPreset& preset) = 0;
  virtual CommandResult saveUserPreset(const ResolvedDevice& device,
                                       const SaveUserPreset& preset) = 0;
  // Exactly one entry may set something; entry i is output port i + 1.
  virtual CommandResult setOutputPorts(const ResolvedDevice& device,
                                       const std::vector<OutputPortUpdate>& ports) = 0;
  virtual CommandResult setEmergencyCue(const ResolvedDevice& device,
                                        const EmergencyCueUpdate& cue) = 0;
  virtual CommandResult testEmergencyCue(const ResolvedDevice& device) = 0;
};
