/*
 * Declares a proxy that implements IDeviceController around a reference to MarlixRuntimeHost, so
 * callers can keep one object while runtime generations come and go behind it. A caller turns a
 * device id into a ResolvedDevice with resolveDevice or ensureTolvexTransport and passes that
 * value to the commands, which answer with a CommandResult. The state kept here is the
 * firmware-session callback and the generation it was last installed in. A fresh generation knows
 * nothing of a callback set earlier, so reinstallCallbacks has to follow every successful start.
 */
#pragma once

// The device controller as the API layer holds it for the whole process: every call goes to
// the current runtime generation's controller. While none runs, each operation throws
// MarlixRuntimeUnavailableError or answers its fixed default; the firmware-session callback
// is remembered and installed on every generation.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "IDeviceController.h"

class MarlixRuntimeHost;

// Each override has to match its IDeviceController signature exactly; the override keyword turns a
// drift into a compile error. A new pure virtual method in the interface leaves this class
// abstract until it is declared and forwarded here too.
class LazyDeviceController : public IDeviceController {
 public:
  // Only a reference to the host is kept, so the host has to outlive this object.
  explicit LazyDeviceController(MarlixRuntimeHost& host);

  // Installs the remembered firmware-session callback on a generation it was not installed
  // in yet; the starter calls it after every successful start.
  void reinstallCallbacks();

  void tick() override;
  // The result is a value the caller holds on to, and a restart may fall between resolving and the
  // command that uses it. That command then reaches the newer generation's controller with a
  // device resolved by the older one.
  ResolvedDevice resolveDevice(const std::string& deviceId) override;
  ResolvedDevice ensureTolvexTransport(const std::string& deviceId) override;
  mx::impl::FirmwareUpdateSessionSnapshot getFirmwareUpdateSession(
      const std::string& deviceId) override;
  mx::impl::QuietUpdateSessionStatus getQuietUpdateSession() override;
  std::vector<PropertyUpdateRecord> listPropertyUpdates() override;
  bool abortFirmwareUpdateSession(const std::string& sessionKey) override;
  // Taken by value because the callback has to outlive the generation it is first installed in.
  // The string it receives is a reference, so a listener that needs it after returning must copy
  // it.
  void setFirmwareUpdateSessionChangedCallback(
      std::function<void(const std::string&)> callback) override;
  // Clearing has to cover the remembered callback as well as the running controller's; a copy left
  // behind would come back with the next reinstallCallbacks.
  void clearFirmwareUpdateSessionChangedCallback() override;
  bool isTolvexEnabled() override;
  bool isCommunicationPaused() override;
  // A pointer can say "none", which the reference returned by
  // LazyNetworkController::activityLogger cannot. Test it for null and fetch it again after a
  // restart instead of storing it.
  IDeviceActivityLogger* activityLogger() override;
  CommandResult setLongName(const ResolvedDevice& device, const std::string& name,
                            const RequestId& requestId) override;
  CommandResult setPortName(const ResolvedDevice& device, uint16_t port,
                            const std::string& name) override;
  CommandResult setPortUniverse(const ResolvedDevice& device, uint16_t port,
                                uint16_t universe) override;
  CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) override;
  // The three optionals are independent, and an absent one differs from a zero or false one. For
  // example, universe 0 with std::nullopt for name and useSacn carries a universe and nothing
  // else.
  CommandResult setArtNetPort(const ResolvedDevice& device, uint16_t port,
                              const std::optional<std::string>& name,
                              std::optional<uint16_t> universe,
                              std::optional<bool> useSacn) override;
  // An absent gateway is std::nullopt, which is not the same as a gateway holding an all-zero
  // address. The ArtNet and Llrp variants take identical arguments, so calling the wrong one still
  // compiles.
  CommandResult setIpAndSubnet(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                               std::optional<IPv4> gateway) override;
  CommandResult enableDhcp(const ResolvedDevice& device) override;
  CommandResult setIpAndSubnetArtNet(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                                     std::optional<IPv4> gateway) override;
  CommandResult enableDhcpArtNet(const ResolvedDevice& device) override;
  CommandResult setIpAndSubnetLlrp(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                                   std::optional<IPv4> gateway) override;
  CommandResult enableDhcpLlrp(const ResolvedDevice& device) override;
  CommandResult identify(const ResolvedDevice& device, uint8_t state,
                         const RequestId& requestId) override;
  CommandResult setDeviceName(const ResolvedDevice& device, const std::string& name,
                              const RequestId& requestId) override;
  CommandResult setDeviceLabel(const ResolvedDevice& device, const std::string& label,
                               const RequestId& requestId) override;
  CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) override;
  // The parameter is 8 bits wide, so a wider integer is cut to its low byte on the way in: 300
  // arrives as 300 - 256 = 44. Check the range before the call; the same goes for state in
  // identify and kind in resetDevice.
  CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) override;
  CommandResult resetDevice(const ResolvedDevice& device, uint8_t kind,
                            const RequestId& requestId) override;
  CommandResult setSettings(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexDeviceSettingsUpdate& settings,
      const RequestId& requestId) override;
  CommandResult setDmxPorts(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexDmxPortUpdate>& ports) override;
  CommandResult setDmxInputs(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexDmxInputUpdate>& inputs) override;
  CommandResult setDmxMerge(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexDmxMergeUpdate& merge) override;
  CommandResult setIpConfig(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexIpConfigUpdate& config) override;
  CommandResult setNetworkPorts(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexNetworkPort>& ports) override;
  CommandResult setNetworkQoS(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexNetworkQoS& qos) override;
  CommandResult setNetworkVlan(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexNetworkVlan& vlan) override;
  CommandResult setNetworkIgmp(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexNetworkIgmp& igmp) override;
  CommandResult setCueOption(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexCueOption& option) override;
  CommandResult rebootDevice(const ResolvedDevice& device, const RequestId& requestId) override;
  CommandResult factoryResetDevice(const ResolvedDevice& device,
                                   const RequestId& requestId) override;
  CommandResult saveCueSettings(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexCueSettings& settings) override;
  CommandResult runCue(const ResolvedDevice& device,
                       const org::openapitools::server::model::TolvexRunCue& cue) override;
  CommandResult saveCue(const ResolvedDevice& device,
                        const org::openapitools::server::model::TolvexSaveCue& cue) override;
  CommandResult loadUserPreset(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexLoadUserPreset& preset) override;
  CommandResult loadFactoryPreset(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexLoadFactoryPreset& preset) override;
  CommandResult saveUserPreset(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexSaveUserPreset& preset) override;
  CommandResult setRemoteInputs(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexRemoteInputUpdate>& inputs)
      override;
  CommandResult setRemoteInputSettings(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexRemoteInputSettingsUpdate& settings) override;
  CommandResult setOutputPorts(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexOutputPortUpdate>& ports) override;
  CommandResult setEmergencyCue(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexEmergencyCueUpdate& cue) override;
  CommandResult testEmergencyCue(const ResolvedDevice& device) override;
  // The image is borrowed by reference and must stay alive and unchanged until the call returns;
  // work that goes on after that needs its own copy.
  CommandResult uploadFirmwareData(const ResolvedDevice& device, const Bytes& image,
                                   const std::string& fileName) override;
  CommandResult uploadWebInterfaceData(const ResolvedDevice& device, const Bytes& image,
                                       const std::string& fileName) override;
  // UploadFile is passed by value, so the callee owns its object and may move from it, unlike the
  // borrowed Bytes of the data variants.
  CommandResult uploadFirmwareFile(const ResolvedDevice& device, UploadFile file) override;
  CommandResult uploadFirmwareDataQuiet(const ResolvedDevice& device, const Bytes& image,
                                        const std::string& fileName) override;
  CommandResult uploadWebInterfaceFile(const ResolvedDevice& device, UploadFile file) override;
  CommandResult uploadWebInterfaceDataQuiet(const ResolvedDevice& device, const Bytes& image,
                                            const std::string& fileName,
                                            const std::optional<std::string>& sessionKey) override;
  // Both images have the same type and so do both file names, so swapping the firmware pair with
  // the web interface pair compiles without a warning. Keep each image next to its own name.
  CommandResult uploadFirmwareAndWebInterface(
      const ResolvedDevice& device, const Bytes& firmware, const std::string& firmwareFileName,
      const Bytes& webInterface, const std::string& webFileName,
      const std::optional<std::string>& sessionKey) override;
  bool requestTolvexEndpoints(const std::string& deviceId,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              tolvex::EndpointDemandPriority priority) override;
  // Takes the same three arguments as requestTolvexEndpoints, so a caller can hand back just what
  // it asked for. After a restart the release reaches a controller that never saw the request.
  void releaseTolvexEndpoints(const std::string& deviceId,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              tolvex::EndpointDemandPriority priority) override;

 private:
  MarlixRuntimeHost& host_;
  std::mutex mutex_;
  // Has to be kept in step with firmwareGeneration_: a new callback paired with an old number, or
  // the reverse, would make reinstallCallbacks skip an installation that is still due.
  std::function<void(const std::string&)> firmwareCallback_;
  // Compared with the running generation to decide whether an installation is due. With 3 stored,
  // another reinstallCallbacks during generation 3 has nothing to do, while generation 4 gets the
  // callback. This relies on no running generation being numbered 0.
  uint64_t firmwareGeneration_ = 0;  // 0: installed in none
};
