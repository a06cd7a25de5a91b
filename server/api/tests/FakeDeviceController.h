#pragma once

// A device controller for the API tests: devices come from a scripted resolver, every
// changing call is recorded with its arguments as text, and answers with a scripted result
// (by default a success whose request id names the call).

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceActivityEvent.h"
#include "IDeviceActivityLogger.h"
#include "IDeviceController.h"
#include "PropertyUpdateTracker.h"
#include "StringFunctions.h"

namespace mx::test {

class RecordingActivityLogger : public IDeviceActivityLogger {
 public:
  void onEvent(DeviceActivityEvent event) override { events.push_back(std::move(event)); }
  std::vector<DeviceActivityEvent> events;
};

class FakeDeviceController : public IDeviceController {
 public:
  struct Call {
    std::string operation;
    std::string arguments;
  };

  bool paused = false;
  bool tolvexEnabled = true;
  IDeviceActivityLogger* logger = nullptr;
  std::function<ResolvedDevice(const std::string&)> resolver = [](const std::string&) {
    return ResolvedDevice{};
  };
  // Results by operation name; an operation without one succeeds with "id:" + its name.
  std::map<std::string, CommandResult> results;
  // Thrown by every call while set, as the stand-by proxy does while no runtime runs.
  std::optional<std::string> unavailable;
  std::vector<Call> calls;
  int ticks = 0;
  bool endpointAnswer = true;

  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.operation);
    return names;
  }

  void tick() override {
    check();
    ++ticks;
  }
  ResolvedDevice resolveDevice(const std::string& deviceId) override {
    check();
    return resolver(deviceId);
  }
  ResolvedDevice ensureTolvexTransport(const std::string& deviceId) override {
    check();
    calls.push_back({"ensureTolvexTransport", deviceId});
    return resolver(deviceId);
  }
  mx::impl::FirmwareUpdateSessionSnapshot getFirmwareUpdateSession(const std::string&) override {
    return {};
  }
  mx::impl::QuietUpdateSessionStatus getQuietUpdateSession() override { return {}; }
  std::vector<PropertyUpdateRecord> listPropertyUpdates() override { return {}; }
  bool abortFirmwareUpdateSession(const std::string&) override { return false; }
  void setFirmwareUpdateSessionChangedCallback(std::function<void(const std::string&)>) override {}
  void clearFirmwareUpdateSessionChangedCallback() override {}
  bool isTolvexEnabled() override {
    check();
    return tolvexEnabled;
  }
  bool isCommunicationPaused() override {
    check();
    return paused;
  }
  IDeviceActivityLogger* activityLogger() override { return logger; }

  CommandResult setLongName(const ResolvedDevice&, const std::string& name,
                            const RequestId& requestId) override {
    return record("setLongName", name + " " + text(requestId));
  }
  CommandResult setPortName(const ResolvedDevice&, uint16_t port,
                            const std::string& name) override {
    return record("setPortName", std::to_string(port) + " " + name);
  }
  CommandResult setPortUniverse(const ResolvedDevice&, uint16_t port, uint16_t universe) override {
    return record("setPortUniverse", std::to_string(port) + " " + std::to_string(universe));
  }
  CommandResult setPortProtocol(const ResolvedDevice&, uint16_t port, bool useSacn) override {
    return record("setPortProtocol", std::to_string(port) + " " + std::to_string(useSacn));
  }
  CommandResult setArtNetPort(const ResolvedDevice&, uint16_t port,
                              const std::optional<std::string>& name,
                              std::optional<uint16_t> universe,
                              std::optional<bool> useSacn) override {
    return record("setArtNetPort", std::to_string(port) + " name=" + text(name) + " universe=" +
                                       number(universe) + " sacn=" + number(useSacn));
  }
  CommandResult setIpAndSubnet(const ResolvedDevice&, IPv4 address, IPv4 mask,
                               std::optional<IPv4> gateway) override {
    return record("setIpAndSubnet", addresses(address, mask, gateway));
  }
  CommandResult enableDhcp(const ResolvedDevice&) override { return record("enableDhcp", ""); }
  CommandResult setIpAndSubnetArtNet(const ResolvedDevice&, IPv4 address, IPv4 mask,
                                     std::optional<IPv4> gateway) override {
    return record("setIpAndSubnetArtNet", addresses(address, mask, gateway));
  }
  CommandResult enableDhcpArtNet(const ResolvedDevice&) override {
    return record("enableDhcpArtNet", "");
  }
  CommandResult setIpAndSubnetLlrp(const ResolvedDevice&, IPv4 address, IPv4 mask,
                                   std::optional<IPv4> gateway) override {
    return record("setIpAndSubnetLlrp", addresses(address, mask, gateway));
  }
  CommandResult enableDhcpLlrp(const ResolvedDevice&) override {
    return record("enableDhcpLlrp", "");
  }
  CommandResult identify(const ResolvedDevice&, uint8_t state,
                         const RequestId& requestId) override {
    return record("identify", std::to_string(state) + " " + text(requestId));
  }
  CommandResult setDeviceName(const ResolvedDevice&, const std::string& name,
                              const RequestId& requestId) override {
    return record("setDeviceName", name + " " + text(requestId));
  }
  CommandResult setDeviceLabel(const ResolvedDevice&, const std::string& label,
                               const RequestId& requestId) override {
    return record("setDeviceLabel", label + " " + text(requestId));
  }
  CommandResult setDmxStartAddress(const ResolvedDevice&, uint16_t address) override {
    return record("setDmxStartAddress", std::to_string(address));
  }
  CommandResult setDmxPersonality(const ResolvedDevice&, uint8_t personality) override {
    return record("setDmxPersonality", std::to_string(personality));
  }
  CommandResult resetDevice(const ResolvedDevice&, uint8_t kind,
                            const RequestId& requestId) override {
    return record("resetDevice", std::to_string(kind) + " " + text(requestId));
  }

  CommandResult setSettings(const ResolvedDevice&,
                            const org::openapitools::server::model::TolvexDeviceSettingsUpdate& s,
                            const RequestId& requestId) override {
    settings.push_back(s);
    parts.push_back(s);
    return record("setSettings", text(requestId));
  }
  std::vector<org::openapitools::server::model::TolvexDeviceSettingsUpdate> settings;
  // The part every device-family operation was given, as JSON, in call order.
  std::vector<nlohmann::json> parts;
  // The upload handles the upload operations were given, kept as the pipeline keeps them.
  std::vector<UploadFile> uploads;

#define MX_FAKE_TOLVEX_OPERATION(name, Type)                             \
  CommandResult name(const ResolvedDevice&, const Type& part) override { \
    parts.push_back(part);                                               \
    return record(#name, "");                                            \
  }
  MX_FAKE_TOLVEX_OPERATION(setDmxPorts,
                           std::vector<org::openapitools::server::model::TolvexDmxPortUpdate>)
  MX_FAKE_TOLVEX_OPERATION(setDmxInputs,
                           std::vector<org::openapitools::server::model::TolvexDmxInputUpdate>)
  MX_FAKE_TOLVEX_OPERATION(setDmxMerge, org::openapitools::server::model::TolvexDmxMergeUpdate)
  MX_FAKE_TOLVEX_OPERATION(setIpConfig, org::openapitools::server::model::TolvexIpConfigUpdate)
  MX_FAKE_TOLVEX_OPERATION(setNetworkPorts,
                           std::vector<org::openapitools::server::model::TolvexNetworkPort>)
  MX_FAKE_TOLVEX_OPERATION(setNetworkQoS, org::openapitools::server::model::TolvexNetworkQoS)
  MX_FAKE_TOLVEX_OPERATION(setNetworkVlan, org::openapitools::server::model::TolvexNetworkVlan)
  MX_FAKE_TOLVEX_OPERATION(setNetworkIgmp, org::openapitools::server::model::TolvexNetworkIgmp)
  MX_FAKE_TOLVEX_OPERATION(setCueOption, org::openapitools::server::model::TolvexCueOption)
  MX_FAKE_TOLVEX_OPERATION(saveCueSettings, org::openapitools::server::model::TolvexCueSettings)
  MX_FAKE_TOLVEX_OPERATION(runCue, org::openapitools::server::model::TolvexRunCue)
  MX_FAKE_TOLVEX_OPERATION(saveCue, org::openapitools::server::model::TolvexSaveCue)
  MX_FAKE_TOLVEX_OPERATION(loadUserPreset, org::openapitools::server::model::TolvexLoadUserPreset)
  MX_FAKE_TOLVEX_OPERATION(loadFactoryPreset,
                           org::openapitools::server::model::TolvexLoadFactoryPreset)
  MX_FAKE_TOLVEX_OPERATION(saveUserPreset, org::openapitools::server::model::TolvexSaveUserPreset)
  MX_FAKE_TOLVEX_OPERATION(setRemoteInputs,
                           std::vector<org::openapitools::server::model::TolvexRemoteInputUpdate>)
  MX_FAKE_TOLVEX_OPERATION(setRemoteInputSettings,
                           org::openapitools::server::model::TolvexRemoteInputSettingsUpdate)
  MX_FAKE_TOLVEX_OPERATION(setOutputPorts,
                           std::vector<org::openapitools::server::model::TolvexOutputPortUpdate>)
  MX_FAKE_TOLVEX_OPERATION(setEmergencyCue,
                           org::openapitools::server::model::TolvexEmergencyCueUpdate)
#undef MX_FAKE_TOLVEX_OPERATION

  CommandResult rebootDevice(const ResolvedDevice&, const RequestId& requestId) override {
    return record("rebootDevice", text(requestId));
  }
  CommandResult factoryResetDevice(const ResolvedDevice&, const RequestId& requestId) override {
    return record("factoryResetDevice", text(requestId));
  }
  CommandResult testEmergencyCue(const ResolvedDevice&) override {
    return record("testEmergencyCue", "");
  }
  CommandResult uploadFirmwareData(const ResolvedDevice&, const Bytes&,
                                   const std::string& fileName) override {
    return record("uploadFirmwareData", fileName);
  }
  CommandResult uploadWebInterfaceData(const ResolvedDevice&, const Bytes&,
                                       const std::string& fileName) override {
    return record("uploadWebInterfaceData", fileName);
  }
  CommandResult uploadFirmwareFile(const ResolvedDevice&, UploadFile file) override {
    uploads.push_back(file);
    return record("uploadFirmwareFile", "");
  }
  CommandResult uploadFirmwareDataQuiet(const ResolvedDevice&, const Bytes&,
                                        const std::string& fileName) override {
    return record("uploadFirmwareDataQuiet", fileName);
  }
  CommandResult uploadWebInterfaceFile(const ResolvedDevice&, UploadFile file) override {
    uploads.push_back(file);
    return record("uploadWebInterfaceFile", "");
  }
  CommandResult uploadWebInterfaceDataQuiet(const ResolvedDevice&, const Bytes&,
                                            const std::string& fileName,
                                            const std::optional<std::string>&) override {
    return record("uploadWebInterfaceDataQuiet", fileName);
  }
  CommandResult uploadFirmwareAndWebInterface(const ResolvedDevice&, const Bytes&,
                                              const std::string& firmwareFileName, const Bytes&,
                                              const std::string& webFileName,
                                              const std::optional<std::string>&) override {
    return record("uploadFirmwareAndWebInterface", firmwareFileName + " " + webFileName);
  }
  bool requestTolvexEndpoints(const std::string& deviceId,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              tolvex::EndpointDemandPriority priority) override {
    check();
    calls.push_back({"requestTolvexEndpoints", endpointText(deviceId, endpoints, priority)});
    return endpointAnswer;
  }
  void releaseTolvexEndpoints(const std::string& deviceId,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              tolvex::EndpointDemandPriority priority) override {
    check();
    calls.push_back({"releaseTolvexEndpoints", endpointText(deviceId, endpoints, priority)});
  }

 private:
  void check() const {
    if (unavailable) throw std::runtime_error(*unavailable);
  }
  CommandResult record(const std::string& operation, const std::string& arguments) {
    check();
    calls.push_back({operation, arguments});
    const auto it = results.find(operation);
    if (it != results.end()) return it->second;
    return CommandValue(std::string("id:" + operation));
  }
  static std::string text(const std::optional<std::string>& value) { return value ? *value : "-"; }
  template <class T>
  static std::string number(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "-";
  }
  static std::string addresses(IPv4 address, IPv4 mask, std::optional<IPv4> gateway) {
    return StringFunctions::ipv4ToString(address) + " " + StringFunctions::ipv4ToString(mask) +
           " gw=" + (gateway ? StringFunctions::ipv4ToString(*gateway) : "-");
  }
  static std::string endpointText(const std::string& deviceId,
                                  const std::vector<tolvex::TolvexEndpoint>& endpoints,
                                  tolvex::EndpointDemandPriority priority) {
    std::string out = deviceId;
    for (tolvex::TolvexEndpoint endpoint : endpoints)
      out += " " + std::string(tolvex::endpointName(endpoint));
    return out + " priority=" + std::to_string(int(priority));
  }
};

}  // namespace mx::test
