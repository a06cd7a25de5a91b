// The property operations of the device API: name, DMX start address and personality,
// identify, IP configuration and Art-Net port settings.

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DeviceApiOV.h"
#include "DeviceOperation.h"
#include "StringFunctions.h"
#include "TolvexDeviceSettingsUpdate.h"
#include "UIDevice.h"

namespace mx::core {

namespace model = org::openapitools::server::model;
using detail::DeviceOperation;
using detail::kError;
using detail::kFailed;
using detail::kInfo;
using detail::kRejected;
using detail::kSucceeded;
using detail::kWarning;

namespace {

constexpr const char* kPropertyChange = "api.device.property_change";
constexpr int kBadRequest = 400;

// Protocol limits on a device name, in bytes: the RDM label field, the Sig-Net label setting and
// the Art-Net long name with its terminating zero.
constexpr size_t kRdmLabelMax = 32;
constexpr size_t kSignetNameMax = 64;
constexpr size_t kArtNetLongNameLimit = 64;

constexpr int32_t kDmxAddressMin = 1;
constexpr int32_t kDmxAddressMax = 512;
constexpr int32_t kPersonalityMin = 1;
constexpr int32_t kPersonalityMax = 255;
constexpr int32_t kUniverseMax = 32767;
constexpr int32_t kPortIndexMax = 65535;

CommandResult invalidParameter() { return Unexpected<CommandError>(DeviceError::InvalidParameter); }

// A name goes into fixed label fields of the protocols; a control character there is never what
// the user meant and shows as garbage on the device's display.
bool hasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The refusal of a name longer than every protocol that would carry it allows.
std::string nameTooLongMessage(size_t length, const std::vector<std::string>& limits) {
  std::string text = "deviceName is " + std::to_string(length) + " bytes long; the device takes ";
  for (size_t i = 0; i < limits.size(); ++i) {
    if (i > 0) text += i + 1 == limits.size() ? " or " : ", ";
    text += limits[i];
  }
  return text;
}

bool hasLlrpRecord(const ResolvedDevice& device) { return bool(device.lockLlrpInfo()); }

}  // namespace

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdDeviceNamePost(
    const std::string& deviceId, const model::UpdateDeviceNameRequest& request) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  ApiRequestScope scope(kPropertyChange, std::nullopt, deviceId);
  DeviceOperation op(*this, scope, DevicePropertyType::artnetLongName,
                     "Device name update rejected");
  if (auto refusal = op.parseDeviceId(deviceId)) return *refusal;
  op.logRequested("Device name update requested");

  using Protocol = model::DeviceNameProtocol::eDeviceNameProtocol;
  Protocol protocol = Protocol::ALL;
  if (request.protocolIsSet()) {
    protocol = request.getProtocol().getValue();
    if (protocol != Protocol::RDM && protocol != Protocol::ARTNET && protocol != Protocol::ALL) {
      return commandErrorResponse(kBadRequest, "protocol must be one of: all, rdm, artnet");
    }
  }
  const std::string name = request.getDeviceName();
  if (name.empty()) return commandErrorResponse(kBadRequest, "deviceName is required");
  if (hasControlCharacter(name)) {
    return commandErrorResponse(kBadRequest, "deviceName must not contain control characters");
  }

  if (auto refusal = op.resolve(deviceId, false)) return *refusal;
  if (auto refusal = op.checkReadOnly()) return *refusal;
  const ResolvedDevice& device = op.device();
  const std::string& requestId = scope.requestId();

  // Each path answers nothing when the device lacks its link. A name too long for a path is
  // noted, so that a refusal can say so rather than fail in general terms.
  std::vector<std::string> lengthLimits;
  auto tooLong = [&](size_t limit, const char* what) {
    lengthLimits.push_back("at most " + std::to_string(limit) + " bytes " + what);
    return invalidParameter();
  };
  auto signetPath = [&]() -> std::optional<CommandResult> {
    if (!device.hasSignet()) return std::nullopt;
    if (name.size() > kSignetNameMax) return tooLong(kSignetNameMax, "over Sig-Net");
    return controller_.setDeviceName(device, name, requestId);
  };
  auto tolvexPath = [&]() -> std::optional<CommandResult> {
    if (!controller_.isTolvexEnabled() || !device.tolvexClient()) return std::nullopt;
    const auto settings =
        nlohmann::json{{"deviceName", name}}.get<model::TolvexDeviceSettingsUpdate>();
    return controller_.setSettings(device, settings, requestId);
  };
  auto rdmPath = [&]() -> std::optional<CommandResult> {
    if (!device.hasRdmInfo()) return std::nullopt;
    if (name.size() > kRdmLabelMax) return tooLong(kRdmLabelMax, "as an RDM label");
    return controller_.setDeviceLabel(device, name, requestId);
  };
  auto artNetPath = [&]() -> std::optional<CommandResult> {
    if (device.artNetNode == nullptr) return std::nullopt;
    if (name.size() >= kArtNetLongNameLimit) {
      return tooLong(kArtNetLongNameLimit - 1, "as an Art-Net long name");
    }
    return controller_.setLongName(device, name, requestId);
  };

  if (protocol == Protocol::RDM) {
    std::optional<CommandResult> result = rdmPath();
    if (!result) {
      const std::string message = "Device does not support RDM naming";
      op.record(kWarning, kRejected).message(message);
      return op.reject(DevicePropertyType::rdmDeviceLabel, "Device name update rejected", message,
                       kBadRequest);
    }
    if (!lengthLimits.empty()) {
      return commandErrorResponse(kBadRequest, nameTooLongMessage(name.size(), lengthLimits));
    }
    return commandResultResponse(*result, false);
  }
  if (protocol == Protocol::ARTNET) {
    std::optional<CommandResult> result = artNetPath();
    if (!result) {
      const std::string message = "Device does not support Art-Net naming";
      op.record(kWarning, kRejected).message(message);
      return op.reject(DevicePropertyType::artnetLongName, "Device name update rejected", message,
                       kBadRequest);
    }
    if (!lengthLimits.empty()) {
      return commandErrorResponse(kBadRequest, nameTooLongMessage(name.size(), lengthLimits));
    }
    return commandResultResponse(*result, false);
  }

  // All: the first path that succeeds wins; failures of the others are not reported.
  const std::function<std::optional<CommandResult>()> paths[] = {signetPath, tolvexPath, rdmPath,
                                                                 artNetPath};
  for (const auto& path : paths) {
    std::optional<CommandResult> result = path();
    if (result && *result) return commandResultResponse(*result, false);
  }
  const bool hasNamingLink = device.tolvexClient() || device.hasRdmInfo() ||
                             device.artNetNode != nullptr || device.hasSignet();
  if (!lengthLimits.empty()) {
    const std::string message = nameTooLongMessage(name.size(), lengthLimits);
    op.record(kWarning, kRejected).message(message);
    return op.reject(DevicePropertyType::artnetLongName, "Device name update rejected", message,
                     kBadRequest);
  }
  if (hasNamingLink) {
    const std::string message = "Failed to update device name";
    op.record(kError, kFailed).message(message);
    return op.reject(DevicePropertyType::artnetLongName, "Device name update failed", message,
                     kBadRequest);
  }
  const std::string message = "Device does not support naming";
  op.record(kWarning, kRejected).message(message);
  return op.reject(DevicePropertyType::artnetLongName, "Device name update rejected", message,
                   kBadRequest);
}

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdDmxStartAddressPost(
    const std::string& deviceId, const model::UpdateDmxStartAddressRequest& request) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  ApiRequestScope scope(kPropertyChange, std::nullopt, deviceId);
  DeviceOperation op(*this, scope, DevicePropertyType::dmxAddress,
                     "DMX start address update rejected");
  if (auto refusal = op.parseDeviceId(deviceId)) return *refusal;
  op.logRequested("DMX start address update requested");
  if (auto refusal = op.resolve(deviceId)) return *refusal;
  if (auto refusal = op.checkReadOnly()) return *refusal;
  const ResolvedDevice& device = op.device();

  if (!device.hasRdmInfo()) return op.refuse("Device does not support setting DMX address", true);
  // RDM reached over LLRP alone cannot carry a start address change.
  if (device.artNetNode == nullptr && hasLlrpRecord(device)) {
    return op.refuse("LLRP-only devices do not support setting DMX address", true);
  }
  const int32_t address = request.getDmxStartAddress();
  if (address < kDmxAddressMin || address > kDmxAddressMax) {
    return op.refuse("DMX address out of range", true);
  }
  const CommandResult result = controller_.setDmxStartAddress(device, uint16_t(address));
  op.logResult(result, "DMX start address update accepted", "DMX start address update failed",
               "address", address);
  return commandResultResponse(result, false);
}

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdDmxPersonalityPost(
    const std::string& deviceId, const model::UpdateDmxPersonalityRequest& request) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  ApiRequestScope scope(kPropertyChange, std::nullopt, deviceId);
  DeviceOperation op(*this, scope, DevicePropertyType::dmxPersonality,
                     "DMX personality update rejected");
  if (auto refusal = op.parseDeviceId(deviceId)) return *refusal;
  op.logRequested("DMX personality update requested");
  if (auto refusal = op.resolve(deviceId)) return *refusal;
  if (auto refusal = op.checkReadOnly()) return *refusal;
  const ResolvedDevice& device = op.device();

  if (!device.hasRdmInfo()) {
    return op.refuse("Device does not support setting DMX personality", true);
  }
  const int32_t personality = request.getDmxPersonality();
  if (personality < kPersonalityMin || personality > kPersonalityMax) {
    return op.refuse("DMX personality out of range", true);
  }
  const CommandResult result = controller_.setDmxPersonality(device, uint8_t(personality));
  op.logResult(result, "DMX personality update accepted", "DMX personality update failed",
               "personality", personality);
  return commandResultResponse(result, false);
}

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdIdentifyStatusPost(
    const std::string& deviceId, const std::string& status) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  ApiRequestScope scope("api.device.identify", std::nullopt, deviceId);
  DeviceOperation op(*this, scope, DevicePropertyType::identify, "Identify rejected");
  // Only the two words switch identify; anything else is a mistake, not "off".
  if (status != "on" && status != "off") {
    op.record(kWarning, kRejected).message("Identify status must be on or off");
    return commandErrorResponse(kBadRequest, "Identify status must be on or off");
  }
  const bool on = status == "on";
  op.addMetadata("target", on ? "on" : "off");
  if (auto refusal = op.parseDeviceId(deviceId)) return *refusal;
  op.logRequested(on ? "Identify ON requested" : "Identify OFF requested");
  if (auto refusal = op.resolve(deviceId)) return *refusal;
  if (auto refusal = op.checkReadOnly()) return *refusal;
  const ResolvedDevice& device = op.device();

  const bool reachable = device.tolvexClient() || device.artNetNode != nullptr ||
                         device.hasRdmInfo() || hasLlrpRecord(device) || device.hasSignet();
  if (!reachable) return op.refuse("Device does not support identify", true);

  const CommandResult result = controller_.identify(device, on ? 1 : 0, scope.requestId());
  if (result) {
    op.record(kInfo, kSucceeded).message("Identify command accepted");
    return commandSuccessResponse(commandResultText(result), false);
  }
  const std::string error(commandErrorMessage(result.error()));
  op.record(kError, kFailed).error(error).message("Failed to identify device");
  return op.reject(DevicePropertyType::identify, "Identify failed", error, kBadRequest);
}

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdIpConfigPost(
    const std::string& deviceId, const model::DeviceDeviceIdIpConfigPost_request& request) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  ApiRequestScope scope(kPropertyChange, std::nullopt, deviceId);
  DeviceOperation op(*this, scope, DevicePropertyType::ipConfig, "IP config update rejected");
  if (auto refusal = op.parseDeviceId(deviceId)) return *refusal;
  op.logRequested("IP config update requested");
  if (auto refusal = op.resolve(deviceId)) return *refusal;
  if (auto refusal = op.checkReadOnly()) return *refusal;
  const ResolvedDevice& device = op.device();

  const bool reachable = device.artNetNode != nullptr || device.hasArtRdmRoute ||
                         hasLlrpRecord(device) || device.hasSignet();
  if (!reachable) return op.refuse("Device does not support setting network settings", true);

  std::string transportError;
  const std::optional<IpConfigTransport> transport = parseIpConfigTransport(
      request.transportIsSet() ? std::optional(request.getTransport()) : std::nullopt,
      transportError);
  if (!transport) return op.refuse(transportError, false);

  const bool dhcp = request.getIpMode() == "dhcp";
  CommandResult result = Unexpected<CommandError>(DeviceError::Unsupported);
  if (dhcp) {
    switch (*transport) {
      case IpConfigTransport::Auto:
        result = controller_.enableDhcp(device);
        break;
      case IpConfigTransport::ArtNet:
        result = controller_.enableDhcpArtNet(device);
        break;
      case IpConfigTransport::Llrp:
        result = controller_.enableDhcpLlrp(device);
        break;
    }
  } else {
    const std::string address = request.ipAddressIsSet() ? request.getIpAddress() : "";
    const std::string mask = request.subnetMaskIsSet() ? request.getSubnetMask() : "0.0.0.0";
    if (!StringFunctions::isValidIpv4Address(address) ||
        !StringFunctions::isValidIpv4Address(mask)) {
      return op.refuse("Invalid IP address or subnet mask", false);
    }
    std::optional<IPv4> gateway;
    if (request.gatewayIsSet()) {
      if (!StringFunctions::isValidIpv4Address(request.getGateway())) {
        return op.refuse("Invalid gateway", false);
      }
      gateway = StringFunctions::parseIpv4(request.getGateway());
    }
    const IPv4 ip = StringFunctions::parseIpv4(address);
    const IPv4 subnet = StringFunctions::parseIpv4(mask);
    switch (*transport) {
      case IpConfigTransport::Auto:
        result = controller_.setIpAndSubnet(device, ip, subnet, gateway);
        break;
      case IpConfigTransport::ArtNet:
        result = controller_.setIpAndSubnetArtNet(device, ip, subnet, gateway);
        break;
      case IpConfigTransport::Llrp:
        // Over LLRP the node keeps its gateway.
        result = controller_.setIpAndSubnetLlrp(device, ip, subnet, std::nullopt);
        break;
    }
  }
  op.logResult(result, "IP config update accepted", "IP config update failed", "ipMode",
               std::string(dhcp ? "dhcp" : "static"));
  // A success tells the client that the device will leave its current address.
  return commandResultResponse(result, true);
}

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdArtnetPortPost(
    const std::string& deviceId, const model::ArtNetPortUpdate& request) {
  if (controller_.isCommunicationPaused()) return pausedResponse();
  ApiRequestScope scope(kPropertyChange, std::nullopt, deviceId);
  DeviceOperation op(*this, scope, DevicePropertyType::artNetPort, "Art-Net port update rejected");
  if (auto refusal = op.parseDeviceId(deviceId)) return *refusal;
  op.logRequested("Art-Net port update requested");
  if (auto refusal = op.resolve(deviceId)) return *refusal;
  if (auto refusal = op.checkReadOnly()) return *refusal;
  const ResolvedDevice& device = op.device();

  if (device.artNetNode == nullptr && !device.hasSignet()) {
    return op.refuse("Device does not support port configuration", true);
  }
  const int32_t index = request.getIndex();
  if (index < 0) return op.refuse("artNetPort.index must be >= 0", false);
  // Ports are keyed by 16 bits: a larger index names no port rather than a wrapped one.
  if (index > kPortIndexMax || !device.uiDevice || !device.uiDevice->findPort(uint16_t(index))) {
    return op.refuse("Port index " + std::to_string(index) + " not found on device", false);
  }
  std::optional<uint16_t> universe;
  if (request.universeIsSet()) {
    const int32_t value = request.getUniverse();
    if (value < 0 || value > kUniverseMax) {
      return op.refuse("artNetPort.universe must be between 0 and 32767", false);
    }
    universe = uint16_t(value);
  }
  std::optional<bool> useSacn;
  if (request.protocolIsSet()) {
    const std::string protocol = request.getProtocol();
    if (protocol != "ArtNet" && protocol != "sACN") {
      return op.refuse("Protocol must be ArtNet or sACN", false);
    }
    useSacn = protocol == "sACN";
  }
  std::optional<std::string> portName;
  if (request.portNameIsSet()) portName = request.getPortName();
  if (!portName && !universe && !useSacn) {
    return op.refuse("One of portName, universe, or protocol is required", false);
  }
  const CommandResult result =
      controller_.setArtNetPort(device, uint16_t(index), portName, universe, useSacn);
  op.logResult(result, "Art-Net port update accepted", "Art-Net port update failed", "portIndex",
               index);
  return commandResultResponse(result, false);
}

}  // namespace mx::core
