// ResponderConfig::loadJson: every known key in a fixed order, then the fill-ins and the
// rules that span members. The first violated rule ends the load with one message.

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "ConfigValueReaders.h"
#include "RdmConfigNames.h"
#include "RdmParameterId.h"
#include "RdmUidModes.h"
#include "ResponderConfig.h"
#include "StringFunctions.h"
#include "UnifiedDeviceId.h"

namespace {

using json = nlohmann::json;

// Integers only; a value of 0 or less is 0.
uint32_t readTickInterval(const json& root, uint32_t fallback) {
  const json* value = findConfigValue(root, "app.tick_interval_ms");
  if (value == nullptr || !value->is_number_integer()) return fallback;
  if (value->is_number_unsigned()) {
    return uint32_t(std::min<uint64_t>(value->get<uint64_t>(), UINT32_MAX));
  }
  return uint32_t(std::clamp<int64_t>(value->get<int64_t>(), 0, UINT32_MAX));
}

void readProtocolSwitches(const json& root, ResponderConfig& config) {
  config.artNetEnabled = readConfigBool(root, "protocols.artnet.enabled", config.artNetEnabled);
  config.artNetRdmFilterEnabled =
      readConfigBool(root, "protocols.artnet.rdm.filter_enabled", config.artNetRdmFilterEnabled);
  config.llrpEnabled = readConfigBool(root, "protocols.llrp.enabled", config.llrpEnabled);
  config.llrpResponderEnabled =
      readConfigBool(root, "protocols.llrp.responder.enabled", config.llrpResponderEnabled);
  config.rdmEnabled = readConfigBool(root, "protocols.rdm.enabled", config.rdmEnabled);
  config.tolvex.enabled = readConfigBool(root, "protocols.tolvex.enabled", config.tolvex.enabled);
  config.signet.enabled = readConfigBool(root, "protocols.signet.enabled", config.signet.enabled);
  config.signet.openSecurity =
      readConfigString(root, "protocols.signet.security_mode", "secure") == "open";
}

void readListeners(const json& root, ResponderConfig& config) {
  config.tolvex.bindAddress =
      readConfigString(root, "protocols.tolvex.bind_address", config.tolvex.bindAddress);
  config.tolvex.httpPort =
      readConfigPort(root, "protocols.tolvex.http_port", config.tolvex.httpPort);
  config.web.enabled = readConfigBool(root, "web.enabled", config.web.enabled);
  config.web.failureInjectionEnabled =
      readConfigBool(root, "web.failure_injection_enabled", config.web.failureInjectionEnabled);
  config.web.bindAddress = readConfigString(root, "web.bind_address", config.web.bindAddress);
  config.web.port = readConfigPort(root, "web.port", config.web.port);
  config.networkInterface.name =
      readConfigString(root, "network.interface.name", config.networkInterface.name);
  config.networkInterface.ip =
      readConfigString(root, "network.interface.ip", config.networkInterface.ip);
}

void readArtNetIdentity(const json& root, ResponderConfig::ArtNetDevice& artNet) {
  artNet.estaManufacturerId =
      readConfigUInt16(root, "device.artnet.esta_man_id", artNet.estaManufacturerId);
  artNet.oemCode = readConfigUInt16(root, "device.artnet.oem_id", artNet.oemCode);
  artNet.firmwareVersion =
      readConfigUInt16(root, "device.artnet.firmware_version", artNet.firmwareVersion);
  artNet.net = readConfigUInt8(root, "device.artnet.net", artNet.net);
  artNet.subnet = readConfigUInt8(root, "device.artnet.subnet", artNet.subnet);
  artNet.shortName = readConfigString(root, "device.names.short", artNet.shortName);
  artNet.longName = readConfigString(root, "device.names.long", artNet.longName);
  artNet.acnOutputPriority =
      readConfigUInt8(root, "device.artnet.acn_output_priority", artNet.acnOutputPriority);
}

void readMainRdmDevice(const json& root, ResponderConfig::RdmDevice& device) {
  device.modelId = readConfigUInt16(root, "device.rdm.model_id", device.modelId);
  device.productCategory =
      readConfigUInt16(root, "device.rdm.product_category", device.productCategory);
  device.softwareVersionId =
      readConfigUInt32(root, "device.rdm.software_version", device.softwareVersionId);
  device.manufacturerLabel =
      readConfigString(root, "device.rdm.manufacturer_label", device.manufacturerLabel);
  device.deviceLabel = readConfigString(root, "device.rdm.device_label", device.deviceLabel);
  device.modelDescription =
      readConfigString(root, "device.rdm.model_description", device.modelDescription);
  device.softwareVersionLabel =
      readConfigString(root, "device.rdm.software_version_label", device.softwareVersionLabel);
  device.dmxFootprint = readConfigUInt16(root, "device.rdm.dmx_footprint", device.dmxFootprint);
  device.dmxStartAddress =
      readConfigUInt16(root, "device.rdm.dmx_start_address", device.dmxStartAddress);
  device.personalityCount =
      readConfigUInt8(root, "device.rdm.personality_count", device.personalityCount);
  device.currentPersonality =
      readConfigUInt8(root, "device.rdm.current_personality", device.currentPersonality);
  device.identifyState = readConfigUInt8(root, "device.rdm.identify_state", device.identifyState);
}

// The RDM lists of the main device and the default disabled-PID list.
bool readMainRdmLists(const json& root, ResponderConfig& config, std::ostream& errors) {
  ResponderConfig::RdmDevice& device = config.rdmDevice;
  if (const json* value = findConfigValue(root, "device.rdm.disabled_pids")) {
    auto names = ResponderConfig::parseDisabledPids(*value, errors);
    if (!names) return false;
    device.disabledPids = std::move(*names);
  }
  if (const json* value = findConfigValue(root, "device.rdm_defaults.disabled_pids")) {
    auto names = ResponderConfig::parseDisabledPids(*value, errors);
    if (!names) return false;
    config.defaultDisabledPids = std::move(*names);
  }
  if (const json* value = findConfigValue(root, "device.rdm.product_details")) {
    auto ids = ResponderConfig::parseProductDetails(*value, errors);
    if (!ids) return false;
    device.productDetailIds = std::move(*ids);
  }
  if (const json* value = findConfigValue(root, "device.rdm.sensors")) {
    auto sensors = ResponderConfig::parseSensors(*value, errors);
    if (!sensors) return false;
    device.sensors = std::move(*sensors);
  }
  if (const json* value = findConfigValue(root, "device.rdm.personalities")) {
    auto personalities =
        ResponderConfig::parsePersonalities(*value, device.personalityCount, errors);
    if (!personalities) return false;
    device.personalities = std::move(*personalities);
  } else {
    device.personalities =
        ResponderConfig::defaultPersonalities(device.personalityCount, device.dmxFootprint);
  }
  return true;
}

bool readQueuedMessageDelays(const json& root, ResponderConfig& config, std::ostream& errors) {
  const json* value = findConfigValue(root, "protocols.rdm.queued_messages");
  if (value == nullptr) return true;
  if (!value->is_array()) {
    errors << "Invalid protocols.rdm.queued_messages (expected array)\n";
    return false;
  }
  config.queuedMessageDelays.clear();
  for (const json& entry : *value) {
    const json* pidValue = findMember(entry, "pid");
    if (pidValue == nullptr) {
      errors << "Invalid protocols.rdm.queued_messages entry (expected object with pid)\n";
      return false;
    }
    const std::optional<uint16_t> pid = parseRdmPidName(*pidValue);
    if (!pid) {
      errors << "Invalid protocols.rdm.queued_messages pid\n";
      return false;
    }
    if (*pid == rdm::QUEUED_MESSAGE) {
      errors << "protocols.rdm.queued_messages cannot delay QUEUED_MESSAGE\n";
      return false;
    }
    const uint32_t delayMs = memberUInt32(entry, "delay_ms", 0);
    if (delayMs == 0) {
      errors << "Invalid protocols.rdm.queued_messages delay_ms (must be > 0)\n";
      return false;
    }
    config.queuedMessageDelays.push_back({*pid, delayMs});
  }
  return true;
}

bool checkMainRdmDevice(const ResponderConfig::RdmDevice& device, std::ostream& errors) {
  if (!isValidRdmUid(device.uid)) {
    errors << "Invalid device.rdm.uid\n";
    return false;
  }
  if (device.personalityCount == 0) {
    errors << "Invalid device.rdm.personality_count (supported range: 1.."
           << unsigned(std::numeric_limits<uint8_t>::max()) << ")\n";
    return false;
  }
  if (device.currentPersonality < 1 || device.currentPersonality > device.personalityCount) {
    errors << "Invalid device.rdm.current_personality (must be within 1..personality_count)\n";
    return false;
  }
  return true;
}

bool readArtNetPorts(const json& root, ResponderConfig& config, std::ostream& errors) {
  const json* value = findConfigValue(root, "device.artnet.ports");
  if (value == nullptr || !value->is_array() || value->empty()) return true;

  // Downstream entries start from the main device, without its sensors and with the
  // default disabled-PID list.
  ResponderConfig::RdmDevice base = config.rdmDevice;
  base.sensors.clear();
  base.disabledPids = config.defaultDisabledPids;
  base.hasOwnDisabledPids = false;

  std::set<RdmUid> uids{config.rdmDevice.uid};
  std::vector<ResponderConfig::ArtNetPort> ports;
  for (const json& entry : *value) {
    if (!entry.is_object()) continue;
    if (ports.size() == ResponderConfig::kMaxArtNetPorts) {
      errors << "Invalid device.artnet.ports: at most " << ResponderConfig::kMaxArtNetPorts
             << " ports\n";
      return false;
    }
    ResponderConfig::ArtNetPort port;
    port.universe = uint8_t(memberUInt32(entry, "universe", port.universe));
    port.direction = memberString(entry, "direction", port.direction);
    if (const json* devices = findMember(entry, "rdm_devices");
        devices != nullptr && devices->is_array()) {
      for (const json& deviceEntry : *devices) {
        if (!deviceEntry.is_object()) {
          errors << "Invalid device.artnet.ports rdm_devices entry (expected object)\n";
          return false;
        }
        auto device = ResponderConfig::parseRdmDeviceEntry(deviceEntry, base, errors);
        if (!device) return false;
        if (!uids.insert(device->uid).second) {
          errors << "Duplicate RDM UID in configuration: "
                 << StringFunctions::rdmUidToString(device->uid) << "\n";
          return false;
        }
        port.rdmDevices.push_back(std::move(*device));
      }
    }
    ports.push_back(std::move(port));
  }
  if (ports.empty()) ports.emplace_back();
  config.artNet.ports = std::move(ports);
  return true;
}

void readTolvexIdentity(const json& root, ResponderConfig::Tolvex& tolvex) {
  tolvex.deviceId = readConfigUInt16(root, "device.tolvex.device_id", tolvex.deviceId);
  tolvex.deviceName = readConfigString(root, "device.tolvex.device_name", tolvex.deviceName);
  tolvex.deviceType = readConfigString(root, "device.tolvex.device_type", tolvex.deviceType);
  tolvex.firmwareVersion =
      readConfigString(root, "device.tolvex.firmware_version", tolvex.firmwareVersion);
  tolvex.webVersion = readConfigString(root, "device.tolvex.web_version", tolvex.webVersion);
  tolvex.bootVersion = readConfigString(root, "device.tolvex.boot_version", tolvex.bootVersion);
}

void readSignetIdentity(const json& root, ResponderConfig& config) {
  ResponderConfig::Signet& signet = config.signet;
  signet.scope = readConfigString(root, "device.signet.scope", signet.scope);
  signet.manufacturerCode = readConfigUInt16(root, "device.signet.manufacturer_code",
                                             config.rdmDevice.uid.manufacturerId);
  signet.productVariantId =
      readConfigUInt16(root, "device.signet.product_variant_id", config.rdmDevice.modelId);
  signet.tuidHex = readConfigString(root, "device.signet.tuid_hex", signet.tuidHex);
  signet.k0Hex = readConfigString(root, "device.signet.k0_hex",
                                  readConfigString(root, "device.signet.root_key_hex", ""));
  signet.managerGlobalKeyHex =
      readConfigString(root, "device.signet.manager_global_key_hex", signet.managerGlobalKeyHex);
  signet.managerLocalKeyHex =
      readConfigString(root, "device.signet.manager_local_key_hex", signet.managerLocalKeyHex);
  signet.senderKeyHex = readConfigString(root, "device.signet.sender_key_hex", signet.senderKeyHex);
  signet.citizenKeyHex =
      readConfigString(root, "device.signet.citizen_key_hex", signet.citizenKeyHex);
  signet.firmwareVersionId =
      readConfigUInt32(root, "device.signet.firmware_version_id", config.artNet.firmwareVersion);
  signet.firmwareVersion =
      readConfigString(root, "device.signet.firmware_version", signet.firmwareVersion);
  signet.protocolVersion =
      readConfigUInt8(root, "device.signet.protocol_version", signet.protocolVersion);
  signet.deviceLabel = readConfigString(root, "device.signet.device_label", signet.deviceLabel);
  signet.modelName = readConfigString(root, "device.signet.model_name", signet.modelName);
  signet.endpointUniverse =
      readConfigUInt16(root, "device.signet.endpoint_universe", signet.endpointUniverse);
  signet.endpointLabel =
      readConfigString(root, "device.signet.endpoint_label", signet.endpointLabel);
  signet.sessionStatePath = readConfigString(root, "device.signet.session_state_path",
                                             config.configPath + ".signet-session");
  signet.credentialStorePath = readConfigString(root, "device.signet.credential_store_path",
                                                config.configPath + ".signet-credentials");
}

void fillIfEmpty(std::string& member, const std::string& value) {
  if (member.empty()) member = value;
}

void fillDerivedMembers(ResponderConfig& config) {
  const ResponderConfig::RdmDevice& main = config.rdmDevice;
  ResponderConfig::Tolvex& tolvex = config.tolvex;
  ResponderConfig::Signet& signet = config.signet;
  fillIfEmpty(tolvex.deviceName, main.deviceLabel);
  fillIfEmpty(tolvex.deviceType, main.modelDescription);
  fillIfEmpty(tolvex.firmwareVersion, main.softwareVersionLabel);
  fillIfEmpty(tolvex.webVersion, tolvex.firmwareVersion);
  fillIfEmpty(tolvex.bootVersion, tolvex.firmwareVersion);
  if (signet.tuidHex.empty()) {
    signet.tuidHex = rdmUidToTuidHex(main.uid);
    config.tuidFromRdmUid = true;
  }
  fillIfEmpty(signet.firmwareVersion, main.softwareVersionLabel);
  fillIfEmpty(signet.deviceLabel, main.deviceLabel);
  fillIfEmpty(signet.modelName, main.modelDescription);
  if (signet.endpointUniverse == 0) signet.endpointUniverse = config.artNet.ports.front().universe;
  if (signet.endpointLabel.empty()) {
    signet.endpointLabel =
        signet.deviceLabel.empty() ? "Tamsel Output" : signet.deviceLabel + " Output";
  }
}

void readIntegration(const json& root, ResponderConfig& config) {
  config.ipRequestFilePath =
      readConfigString(root, "integration.ip_request_file_path", config.ipRequestFilePath);
  config.factoryResetScriptPath = readConfigString(root, "integration.factory_reset_script_path",
                                                   config.factoryResetScriptPath);
  config.shutdownScriptPath =
      readConfigString(root, "integration.shutdown_script_path", config.shutdownScriptPath);
  config.softwareUpdateScriptPath = readConfigString(
      root, "integration.software_update_script_path", config.softwareUpdateScriptPath);
  config.softwareExtractionPath =
      readConfigString(root, "integration.software_extraction_path", config.softwareExtractionPath);
  config.applyIpToLink = readConfigBool(root, "integration.apply_ip_to_link", config.applyIpToLink);
  config.demoAcceptUploads =
      readConfigBool(root, "integration.demo_accept_uploads", config.demoAcceptUploads);
}

bool readWire(const json& root, ResponderConfig::Wire& wire, std::ostream& errors) {
  wire.enabled = readConfigBool(root, "simulation.wire.enabled", wire.enabled);
  wire.baud = readConfigUInt32(root, "simulation.wire.baud", wire.baud);
  wire.bitsPerSlot = readConfigUInt32(root, "simulation.wire.bits_per_slot", wire.bitsPerSlot);
  wire.breakMicros = readConfigUInt32(root, "simulation.wire.break_us", wire.breakMicros);
  wire.markAfterBreakMicros =
      readConfigUInt32(root, "simulation.wire.mab_us", wire.markAfterBreakMicros);
  wire.responderTurnaroundMicros = readConfigUInt32(root, "simulation.wire.responder_turnaround_us",
                                                    wire.responderTurnaroundMicros);
  wire.queueLimit = readConfigUInt32(root, "simulation.wire.queue_limit", wire.queueLimit);
  const std::string policyName =
      readConfigString(root, "simulation.wire.collision_policy", "discard_new");
  const auto policy = parseWireCollisionPolicy(policyName);
  if (!policy) {
    errors << "Invalid simulation.wire.collision_policy: " << policyName
           << " (expected 'discard_new', 'queue_new', or 'corrupt_current')\n";
    return false;
  }
  wire.collisionPolicy = *policy;
  if (!wire.enabled) return true;
  if (wire.baud == 0) {
    errors << "Invalid simulation.wire.baud (must be > 0)\n";
    return false;
  }
  if (wire.bitsPerSlot == 0) {
    errors << "Invalid simulation.wire.bits_per_slot (must be > 0)\n";
    return false;
  }
  if (wire.collisionPolicy == ResponderConfig::WireCollisionPolicy::QueueNew &&
      wire.queueLimit == 0) {
    errors << "Invalid simulation.wire.queue_limit (must be > 0 when collision_policy is "
              "queue_new)\n";
    return false;
  }
  return true;
}

bool checkListeners(const ResponderConfig& config, std::ostream& errors) {
  if (!config.networkInterface.ip.empty() &&
      parseIpv4Address(config.networkInterface.ip).isEmpty()) {
    errors << "Invalid network.interface.ip: " << config.networkInterface.ip << "\n";
    return false;
  }
  if (config.web.enabled && !isValidIpAddress(config.web.bindAddress)) {
    errors << "Invalid web.bind_address: " << config.web.bindAddress << "\n";
    return false;
  }
  if (config.tolvex.enabled && !isValidIpAddress(config.tolvex.bindAddress)) {
    errors << "Invalid protocols.tolvex.bind_address: " << config.tolvex.bindAddress << "\n";
    return false;
  }
  if (config.web.enabled && config.tolvex.enabled &&
      config.web.bindAddress == config.tolvex.bindAddress &&
      config.web.port == config.tolvex.httpPort) {
    errors << "web and Tolvex HTTP listeners cannot use the same bind_address/port "
              "combination\n";
    return false;
  }
  return true;
}

bool checkSignet(const json& root, const ResponderConfig& config, std::ostream& errors) {
  const ResponderConfig::Signet& signet = config.signet;
  if (!signet.enabled) return true;
  if (signet.scope.empty()) {
    errors << "device.signet.scope must not be empty when SigNet is enabled\n";
    return false;
  }
  if (!isHexOfLength(signet.tuidHex, 12)) {
    errors << "Invalid device.signet.tuid_hex, expected 12 hex chars\n";
    return false;
  }
  if (config.rdmEnabled &&
      StringFunctions::toLower(signet.tuidHex) != rdmUidToTuidHex(config.rdmDevice.uid)) {
    errors << "device.signet.tuid_hex must match device.rdm.uid when RDM is enabled\n";
    return false;
  }
  const std::string securityMode =
      readConfigString(root, "protocols.signet.security_mode", "secure");
  if (securityMode != "secure" && securityMode != "open") {
    errors << "Invalid protocols.signet.security_mode, expected secure or open\n";
    return false;
  }
  struct RoleKey {
    const char* name;
    const std::string& value;
  };
  const RoleKey roleKeys[] = {{"manager_global_key_hex", signet.managerGlobalKeyHex},
                              {"manager_local_key_hex", signet.managerLocalKeyHex},
                              {"sender_key_hex", signet.senderKeyHex},
                              {"citizen_key_hex", signet.citizenKeyHex}};
  const auto givenRoleKeys = std::count_if(std::begin(roleKeys), std::end(roleKeys),
                                           [](const RoleKey& key) { return !key.value.empty(); });
  if (!signet.openSecurity) {
    if (!signet.k0Hex.empty() && !isHexOfLength(signet.k0Hex, 64)) {
      errors << "Invalid device.signet.k0_hex, expected 64 hex chars\n";
      return false;
    }
    if (givenRoleKeys > 0 && !signet.k0Hex.empty()) {
      errors << "device.signet must contain K0 onboarding material or derived keys, not both\n";
      return false;
    }
    if (givenRoleKeys > 0 && givenRoleKeys < 4) {
      errors << "device.signet must contain all four derived Sig-Net keys\n";
      return false;
    }
  }
  for (const RoleKey& key : roleKeys) {
    if (!key.value.empty() && !isHexOfLength(key.value, 64)) {
      errors << "Invalid device.signet." << key.name << ", expected 64 hex chars\n";
      return false;
    }
  }
  if (signet.protocolVersion == 0) {
    errors << "Invalid device.signet.protocol_version, expected >= 1\n";
    return false;
  }
  return true;
}

}  // namespace

ResponderConfig ResponderConfig::defaults() { return ResponderConfig(); }

std::optional<ResponderConfig> ResponderConfig::loadJson(const json& root,
                                                         const std::string& configPath,
                                                         std::ostream& errors) {
  ResponderConfig config = defaults();
  config.configPath = configPath;
  config.tickIntervalMs = readTickInterval(root, config.tickIntervalMs);

  const std::string levelName =
      readConfigString(root, "logging.level", std::string(logLevelName(config.logLevel)));
  const auto level = parseLogLevelName(levelName);
  if (!level) {
    errors << "Invalid logging.level: " << levelName
           << " (expected verbose, debug, info, warning, error, fatal, or none)\n";
    return std::nullopt;
  }
  config.logLevel = *level;

  readProtocolSwitches(root, config);
  readListeners(root, config);
  readArtNetIdentity(root, config.artNet);

  config.rdmDevice.uid.manufacturerId =
      readConfigUInt16(root, "device.rdm.uid.manufacturer", config.rdmDevice.uid.manufacturerId);
  config.rdmDevice.uid.deviceId =
      readConfigUInt32(root, "device.rdm.uid.device_id", config.rdmDevice.uid.deviceId);
  const std::string modeName = readConfigString(root, "device.rdm.uid.mode", "absolute");
  const auto mode = parseRdmUidMode(modeName);
  if (!mode) {
    errors << "Invalid device.rdm.uid.mode: " << modeName
           << " (expected 'absolute', 'dynamic', or 'persistent')\n";
    return std::nullopt;
  }
  config.rdmUidMode = *mode;

  readMainRdmDevice(root, config.rdmDevice);
  if (!readMainRdmLists(root, config, errors)) return std::nullopt;
  if (!readQueuedMessageDelays(root, config, errors)) return std::nullopt;
  if (!checkMainRdmDevice(config.rdmDevice, errors)) return std::nullopt;
  if (!readArtNetPorts(root, config, errors)) return std::nullopt;

  config.llrp.componentType =
      readConfigUInt8(root, "device.llrp.component_type", config.llrp.componentType);
  config.llrp.cid = readConfigString(root, "device.llrp.cid", config.llrp.cid);
  readTolvexIdentity(root, config.tolvex);
  readSignetIdentity(root, config);
  fillDerivedMembers(config);
  readIntegration(root, config);

  if (config.fileTransfer.directory.empty()) {
    config.fileTransfer.directory =
        config.softwareExtractionPath.empty() ? "/opt/orvane/ftc" : config.softwareExtractionPath;
  }
  if (const json* value = findConfigValue(root, "protocols.rdm.ftc")) {
    auto block = parseFileTransfer(*value, config.fileTransfer, errors);
    if (!block) return std::nullopt;
    config.fileTransfer = std::move(*block);
  }

  if (!readWire(root, config.wire, errors)) return std::nullopt;

  if (!config.llrp.cid.empty()) {
    const auto cid = parseLlrpCid(config.llrp.cid);
    if (!cid) {
      errors << "Invalid device.llrp.cid format, expected 32 hex chars (UUID format accepted)\n";
      return std::nullopt;
    }
    config.llrpCid = *cid;
  } else {
    config.llrpCid = UnifiedDeviceId::generateUuid();
  }

  if (!checkListeners(config, errors)) return std::nullopt;
  if (!checkSignet(root, config, errors)) return std::nullopt;
  return config;
}
