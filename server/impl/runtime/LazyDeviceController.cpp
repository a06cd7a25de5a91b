#include "LazyDeviceController.h"

#include "CommandResult.h"
#include "MarlixRuntimeHost.h"
#include "PropertyUpdateTracker.h"
#include "RuntimeProxySupport.h"

using namespace mx::runtime;

LazyDeviceController::LazyDeviceController(MarlixRuntimeHost& host) : host_(host) {}

void LazyDeviceController::reinstallCallbacks() {
  std::lock_guard lock(mutex_);
  if (!firmwareCallback_) return;
  const MarlixRuntimeHost::Current current = host_.current();
  if (!current.services || current.generation == firmwareGeneration_) return;
  RuntimeAccessScope scope(current.services, false);
  if (!scope || !scope->deviceController) return;
  scope->deviceController->setFirmwareUpdateSessionChangedCallback(firmwareCallback_);
  firmwareGeneration_ = current.generation;
}

void LazyDeviceController::tick() {
  proxy::forwardOrSkip(host_, &MarlixRuntimeServices::deviceController, &IDeviceController::tick);
}

mx::impl::QuietUpdateSessionStatus LazyDeviceController::getQuietUpdateSession() {
  return proxy::forwardOr(host_, mx::impl::QuietUpdateSessionStatus{},
                          &MarlixRuntimeServices::deviceController,
                          &IDeviceController::getQuietUpdateSession);
}

std::vector<PropertyUpdateRecord> LazyDeviceController::listPropertyUpdates() {
  return proxy::forwardOr(host_, std::vector<PropertyUpdateRecord>{},
                          &MarlixRuntimeServices::deviceController,
                          &IDeviceController::listPropertyUpdates);
}

// Installed at once on the running generation, so a replacement does not wait for the next.
void LazyDeviceController::setFirmwareUpdateSessionChangedCallback(
    std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mutex_);
  firmwareCallback_ = std::move(callback);
  firmwareGeneration_ = 0;
  if (!firmwareCallback_) return;
  const MarlixRuntimeHost::Current current = host_.current();
  RuntimeAccessScope scope(current.services, false);
  if (!scope || !scope->deviceController) return;
  scope->deviceController->setFirmwareUpdateSessionChangedCallback(firmwareCallback_);
  firmwareGeneration_ = current.generation;
}

void LazyDeviceController::clearFirmwareUpdateSessionChangedCallback() {
  std::lock_guard lock(mutex_);
  firmwareCallback_ = nullptr;
  firmwareGeneration_ = 0;
  proxy::forwardOrSkip(host_, &MarlixRuntimeServices::deviceController,
                       &IDeviceController::clearFirmwareUpdateSessionChangedCallback);
}

bool LazyDeviceController::isTolvexEnabled() {
  return proxy::forwardOr(host_, false, &MarlixRuntimeServices::deviceController,
                          &IDeviceController::isTolvexEnabled);
}

bool LazyDeviceController::isCommunicationPaused() {
  return proxy::forwardOr(host_, false, &MarlixRuntimeServices::deviceController,
                          &IDeviceController::isCommunicationPaused);
}

// An accessor of the running generation's logger; none while no runtime runs.
IDeviceActivityLogger* LazyDeviceController::activityLogger() {
  RuntimeAccessScope scope = RuntimeAccessScope::withoutWaiting(host_.currentServices());
  if (!scope || !scope->deviceController) return nullptr;
  return scope->deviceController->activityLogger();
}

ResolvedDevice LazyDeviceController::resolveDevice(const std::string& deviceId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::resolveDevice, deviceId);
}

ResolvedDevice LazyDeviceController::ensureTolvexTransport(const std::string& deviceId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::ensureTolvexTransport, deviceId);
}

mx::impl::FirmwareUpdateSessionSnapshot LazyDeviceController::getFirmwareUpdateSession(
    const std::string& deviceId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::getFirmwareUpdateSession, deviceId);
}

bool LazyDeviceController::abortFirmwareUpdateSession(const std::string& sessionKey) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::abortFirmwareUpdateSession, sessionKey);
}

CommandResult LazyDeviceController::setLongName(const ResolvedDevice& device,
                                                const std::string& name,
                                                const RequestId& requestId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setLongName, device, name, requestId);
}

CommandResult LazyDeviceController::setPortName(const ResolvedDevice& device, uint16_t port,
                                                const std::string& name) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setPortName, device, port, name);
}

CommandResult LazyDeviceController::setPortUniverse(const ResolvedDevice& device, uint16_t port,
                                                    uint16_t universe) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setPortUniverse, device, port, universe);
}

CommandResult LazyDeviceController::setPortProtocol(const ResolvedDevice& device, uint16_t port,
                                                    bool useSacn) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setPortProtocol, device, port, useSacn);
}

CommandResult LazyDeviceController::setArtNetPort(const ResolvedDevice& device, uint16_t port,
                                                  const std::optional<std::string>& name,
                                                  std::optional<uint16_t> universe,
                                                  std::optional<bool> useSacn) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setArtNetPort, device, port, name, universe, useSacn);
}

CommandResult LazyDeviceController::setIpAndSubnet(const ResolvedDevice& device, IPv4 address,
                                                   IPv4 mask, std::optional<IPv4> gateway) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setIpAndSubnet, device, address, mask, gateway);
}

CommandResult LazyDeviceController::enableDhcp(const ResolvedDevice& device) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::enableDhcp, device);
}

CommandResult LazyDeviceController::setIpAndSubnetArtNet(const ResolvedDevice& device, IPv4 address,
                                                         IPv4 mask, std::optional<IPv4> gateway) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setIpAndSubnetArtNet, device, address, mask, gateway);
}

CommandResult LazyDeviceController::enableDhcpArtNet(const ResolvedDevice& device) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::enableDhcpArtNet, device);
}

CommandResult LazyDeviceController::setIpAndSubnetLlrp(const ResolvedDevice& device, IPv4 address,
                                                       IPv4 mask, std::optional<IPv4> gateway) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setIpAndSubnetLlrp, device, address, mask, gateway);
}

CommandResult LazyDeviceController::enableDhcpLlrp(const ResolvedDevice& device) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::enableDhcpLlrp, device);
}

CommandResult LazyDeviceController::identify(const ResolvedDevice& device, uint8_t state,
                                             const RequestId& requestId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::identify, device, state, requestId);
}

CommandResult LazyDeviceController::setDeviceName(const ResolvedDevice& device,
                                                  const std::string& name,
                                                  const RequestId& requestId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setDeviceName, device, name, requestId);
}

CommandResult LazyDeviceController::setDeviceLabel(const ResolvedDevice& device,
                                                   const std::string& label,
                                                   const RequestId& requestId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setDeviceLabel, device, label, requestId);
}

CommandResult LazyDeviceController::setDmxStartAddress(const ResolvedDevice& device,
                                                       uint16_t address) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setDmxStartAddress, device, address);
}

CommandResult LazyDeviceController::setDmxPersonality(const ResolvedDevice& device,
                                                      uint8_t personality) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setDmxPersonality, device, personality);
}

CommandResult LazyDeviceController::resetDevice(const ResolvedDevice& device, uint8_t kind,
                                                const RequestId& requestId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::resetDevice, device, kind, requestId);
}

CommandResult LazyDeviceController::setSettings(
    const ResolvedDevice& device,
    const org::openapitools::server::model::TolvexDeviceSettingsUpdate& settings,
    const RequestId& requestId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setSettings, device, settings, requestId);
}

CommandResult LazyDeviceController::setDmxPorts(
    const ResolvedDevice& device,
    const std::vector<org::openapitools::server::model::TolvexDmxPortUpdate>& ports) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setDmxPorts, device, ports);
}

CommandResult LazyDeviceController::setDmxInputs(
    const ResolvedDevice& device,
    const std::vector<org::openapitools::server::model::TolvexDmxInputUpdate>& inputs) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setDmxInputs, device, inputs);
}

CommandResult LazyDeviceController::setDmxMerge(
    const ResolvedDevice& device,
    const org::openapitools::server::model::TolvexDmxMergeUpdate& merge) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setDmxMerge, device, merge);
}

CommandResult LazyDeviceController::setIpConfig(
    const ResolvedDevice& device,
    const org::openapitools::server::model::TolvexIpConfigUpdate& config) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setIpConfig, device, config);
}

CommandResult LazyDeviceController::setNetworkPorts(
    const ResolvedDevice& device,
    const std::vector<org::openapitools::server::model::TolvexNetworkPort>& ports) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setNetworkPorts, device, ports);
}

CommandResult LazyDeviceController::setNetworkQoS(
    const ResolvedDevice& device, const org::openapitools::server::model::TolvexNetworkQoS& qos) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setNetworkQoS, device, qos);
}

CommandResult LazyDeviceController::setNetworkVlan(
    const ResolvedDevice& device, const org::openapitools::server::model::TolvexNetworkVlan& vlan) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setNetworkVlan, device, vlan);
}

CommandResult LazyDeviceController::setNetworkIgmp(
    const ResolvedDevice& device, const org::openapitools::server::model::TolvexNetworkIgmp& igmp) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setNetworkIgmp, device, igmp);
}

CommandResult LazyDeviceController::setCueOption(
    const ResolvedDevice& device, const org::openapitools::server::model::TolvexCueOption& option) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setCueOption, device, option);
}

CommandResult LazyDeviceController::rebootDevice(const ResolvedDevice& device,
                                                 const RequestId& requestId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::rebootDevice, device, requestId);
}

CommandResult LazyDeviceController::factoryResetDevice(const ResolvedDevice& device,
                                                       const RequestId& requestId) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::factoryResetDevice, device, requestId);
}

CommandResult LazyDeviceController::saveCueSettings(
    const ResolvedDevice& device,
    const org::openapitools::server::model::TolvexCueSettings& settings) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::saveCueSettings, device, settings);
}

CommandResult LazyDeviceController::runCue(
    const ResolvedDevice& device, const org::openapitools::server::model::TolvexRunCue& cue) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController, &IDeviceController::runCue,
                        device, cue);
}

CommandResult LazyDeviceController::saveCue(
    const ResolvedDevice& device, const org::openapitools::server::model::TolvexSaveCue& cue) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::saveCue, device, cue);
}

CommandResult LazyDeviceController::loadUserPreset(
    const ResolvedDevice& device,
    const org::openapitools::server::model::TolvexLoadUserPreset& preset) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::loadUserPreset, device, preset);
}

CommandResult LazyDeviceController::loadFactoryPreset(
    const ResolvedDevice& device,
    const org::openapitools::server::model::TolvexLoadFactoryPreset& preset) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::loadFactoryPreset, device, preset);
}

CommandResult LazyDeviceController::saveUserPreset(
    const ResolvedDevice& device,
    const org::openapitools::server::model::TolvexSaveUserPreset& preset) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::saveUserPreset, device, preset);
}

CommandResult LazyDeviceController::setRemoteInputs(
    const ResolvedDevice& device,
    const std::vector<org::openapitools::server::model::TolvexRemoteInputUpdate>& inputs) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setRemoteInputs, device, inputs);
}

CommandResult LazyDeviceController::setRemoteInputSettings(
    const ResolvedDevice& device,
    const org::openapitools::server::model::TolvexRemoteInputSettingsUpdate& settings) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setRemoteInputSettings, device, settings);
}

CommandResult LazyDeviceController::setOutputPorts(
    const ResolvedDevice& device,
    const std::vector<org::openapitools::server::model::TolvexOutputPortUpdate>& ports) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setOutputPorts, device, ports);
}

CommandResult LazyDeviceController::setEmergencyCue(
    const ResolvedDevice& device,
    const org::openapitools::server::model::TolvexEmergencyCueUpdate& cue) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::setEmergencyCue, device, cue);
}

CommandResult LazyDeviceController::testEmergencyCue(const ResolvedDevice& device) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::testEmergencyCue, device);
}

CommandResult LazyDeviceController::uploadFirmwareData(const ResolvedDevice& device,
                                                       const Bytes& image,
                                                       const std::string& fileName) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::uploadFirmwareData, device, image, fileName);
}

CommandResult LazyDeviceController::uploadWebInterfaceData(const ResolvedDevice& device,
                                                           const Bytes& image,
                                                           const std::string& fileName) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::uploadWebInterfaceData, device, image, fileName);
}

CommandResult LazyDeviceController::uploadFirmwareFile(const ResolvedDevice& device,
                                                       UploadFile file) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::uploadFirmwareFile, device, file);
}

CommandResult LazyDeviceController::uploadFirmwareDataQuiet(const ResolvedDevice& device,
                                                            const Bytes& image,
                                                            const std::string& fileName) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::uploadFirmwareDataQuiet, device, image, fileName);
}

CommandResult LazyDeviceController::uploadWebInterfaceFile(const ResolvedDevice& device,
                                                           UploadFile file) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::uploadWebInterfaceFile, device, file);
}

CommandResult LazyDeviceController::uploadWebInterfaceDataQuiet(
    const ResolvedDevice& device, const Bytes& image, const std::string& fileName,
    const std::optional<std::string>& sessionKey) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::uploadWebInterfaceDataQuiet, device, image, fileName,
                        sessionKey);
}

CommandResult LazyDeviceController::uploadFirmwareAndWebInterface(
    const ResolvedDevice& device, const Bytes& firmware, const std::string& firmwareFileName,
    const Bytes& webInterface, const std::string& webFileName,
    const std::optional<std::string>& sessionKey) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::uploadFirmwareAndWebInterface, device, firmware,
                        firmwareFileName, webInterface, webFileName, sessionKey);
}

bool LazyDeviceController::requestTolvexEndpoints(
    const std::string& deviceId, const std::vector<tolvex::TolvexEndpoint>& endpoints,
    tolvex::EndpointDemandPriority priority) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::requestTolvexEndpoints, deviceId, endpoints, priority);
}

void LazyDeviceController::releaseTolvexEndpoints(
    const std::string& deviceId, const std::vector<tolvex::TolvexEndpoint>& endpoints,
    tolvex::EndpointDemandPriority priority) {
  return proxy::forward(host_, &MarlixRuntimeServices::deviceController,
                        &IDeviceController::releaseTolvexEndpoints, deviceId, endpoints, priority);
}
