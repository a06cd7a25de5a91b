// The application half of the device factory: one ExtractedDevice written into its row, field
// by field in a fixed order of precedence between the protocols.

#include <nlohmann/json.hpp>

#include "E120Texts.h"
#include "ExtractionHelpers.h"
#include "MacAddressResolver.h"
#include "OVNetworkLinkManagerInterface.h"
#include "SensorHistoryRecorder.h"
#include "StableDeviceId.h"
#include "StringFunctions.h"
#include "TimeText.h"
#include "TolvexInfo.h"
#include "UIDeviceFactory.h"

namespace model = org::openapitools::server::model;

namespace {

// E1.20 product category of network switches.
constexpr uint16_t kProductCategoryNetworkSwitch = 0x0801;

using OptionalText = std::optional<std::string>;

bool usable(const OptionalText& text) { return text && !text->empty(); }

// The first candidate that is present and not empty.
const OptionalText* firstUsable(std::initializer_list<const OptionalText*> candidates) {
  for (const OptionalText* candidate : candidates) {
    if (usable(*candidate)) return candidate;
  }
  return nullptr;
}

template <class T>
bool presentAndTrue(const std::optional<T>& flag) {
  return flag && *flag;
}

// A page member of the Tolvex part read into its model; the part's members were written by the
// same models, so they read back.
template <class Model>
Model readModel(const nlohmann::json& value) {
  Model out;
  from_json(value, out);
  return out;
}

template <class Model>
std::vector<Model> readModels(const nlohmann::json& value) {
  std::vector<Model> out;
  model::support::readValue(value, out);
  return out;
}

// Reading guarded: a value that does not read counts as absent.
template <class Model>
std::optional<Model> tryReadModel(const ExtractedJson& value) {
  if (!value) return std::nullopt;
  try {
    return readModel<Model>(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool onSubnetOf(uint32_t address, uint32_t mask, const OVNetworkLinkInterface& link) {
  const uint32_t linkAddress = link.getIp().value();
  const uint32_t linkMask = link.getSubnetMask().value();
  return linkAddress != 0 && linkMask != 0 && linkMask == mask &&
         (address & mask) == (linkAddress & mask);
}

bool isWrongSubnet(const UIDevice& row, const ExtractedDevice& extracted,
                   const UIDeviceFactory::Services& services) {
  if (extracted.ipv4 == 0 || extracted.hasParent) return false;
  const std::optional<IPv4> mask = parseOptionalIpv4(row.getSubnetMask());
  if (!mask) return false;
  if (extracted.link != nullptr) return !onSubnetOf(extracted.ipv4, mask->value(), *extracted.link);
  OVNetworkLinkManagerInterface* links = services.links();
  if (links == nullptr) return false;
  for (const OVNetworkLinkInterface* link : links->getEnabledLinks()) {
    if (link != nullptr && onSubnetOf(extracted.ipv4, mask->value(), *link)) return false;
  }
  return true;
}

bool isValidMac(const std::string& text) { return normalizeMacText(text).has_value(); }

void applyTolvexBlocks(UIDevice& row, const ExtractedDevice& extracted) {
  row.setTolvexInfo(model::TolvexInfo());
  row.unsetTolvexInfo();
  row.tolvexSummary = model::TolvexSummary();
  row.hasTolvexSummary = false;
  if (!extracted.tolvex) return;
  const ExtractedTolvexPart& part = *extracted.tolvex;

  model::TolvexSummary summary;
  if (part.firmwareVersion) summary.setFirmwareVersion(*part.firmwareVersion);
  if (part.webVersion) summary.setWebVersion(*part.webVersion);
  if (part.onTime) summary.setOnTime(*part.onTime);
  if (part.httpPort) summary.setHttpPort(*part.httpPort);
  if (part.apiBasePath) summary.setApiBasePath(*part.apiBasePath);
  if (part.status) summary.setStatus(*part.status);
  row.tolvexSummary = std::move(summary);
  row.hasTolvexSummary = true;

  // The members were written by these models, so they read back; one that does not is left
  // out rather than ending the refresh of every row half-way.
  model::TolvexInfo info;
  const auto put = [](const ExtractedJson& value, auto read, auto set) {
    if (!value) return;
    try {
      set(read(*value));
    } catch (const std::exception&) {
    }
  };
  put(part.settings, readModel<model::TolvexDeviceSettings>,
      [&](auto v) { info.setSettings(std::move(v)); });
  put(part.dmxPorts, readModels<model::TolvexDmxPort>,
      [&](auto v) { info.setDmxPorts(std::move(v)); });
  put(part.dmxInputs, readModels<model::TolvexDmxInput>,
      [&](auto v) { info.setDmxInputs(std::move(v)); });
  put(part.dmxMerge, readModel<model::TolvexDmxMerge>,
      [&](auto v) { info.setDmxMerge(std::move(v)); });
  put(part.ipConfig, readModel<model::TolvexIpConfig>,
      [&](auto v) { info.setIpConfig(std::move(v)); });
  put(part.cues, readModels<model::TolvexCue>, [&](auto v) { info.setCues(std::move(v)); });
  put(part.presets, readModels<model::TolvexPreset>,
      [&](auto v) { info.setPresets(std::move(v)); });
  put(part.userPresets, readModels<model::TolvexUserPreset>,
      [&](auto v) { info.setUserPresets(std::move(v)); });
  put(part.cueSettings, readModel<model::TolvexCueSettings>,
      [&](auto v) { info.setCueSettings(std::move(v)); });
  put(part.cueStatus, readModel<model::TolvexCueStatus>,
      [&](auto v) { info.setCueStatus(std::move(v)); });
  put(part.remoteInputs, readModels<model::TolvexRemoteInput>,
      [&](auto v) { info.setRemoteInputs(std::move(v)); });
  put(part.remoteInputSettings, readModel<model::TolvexRemoteInputSettings>,
      [&](auto v) { info.setRemoteInputSettings(std::move(v)); });
  put(part.outputPorts, readModels<model::TolvexOutputPort>,
      [&](auto v) { info.setOutputPorts(std::move(v)); });
  put(part.emergencyCue, readModel<model::TolvexEmergencyCue>,
      [&](auto v) { info.setEmergencyCue(std::move(v)); });
  row.setTolvexInfo(std::move(info));
}

bool isTolvexDevice(const UIDevice& row, const ExtractedDevice& extracted) {
  if (extracted.tolvex) return true;
  for (const OptionalText* label :
       {&extracted.rdm.manufacturerLabel, &extracted.artNet.manufacturerLabel,
        &extracted.llrp.manufacturerLabel}) {
    if (*label && isTolvexManufacturer(**label)) return true;
  }
  if (isTolvexManufacturer(row.getManufacturerLabel())) return true;
  for (const OptionalText* model :
       {&extracted.rdm.modelDescription, &extracted.artNet.modelDescription}) {
    if (*model && mentionsTolvex(**model)) return true;
  }
  return mentionsTolvex(row.getModelDescription());
}

}  // namespace

namespace UIDeviceFactory {

void updateUIDevice(const std::shared_ptr<UIDevice>& device, const ExtractedDevice& extracted,
                    const Services& services) {
  UIDevice& row = *device;
  const ExtractedProtocolPart& artNet = extracted.artNet;
  const ExtractedProtocolPart& rdm = extracted.rdm;
  const ExtractedProtocolPart& llrp = extracted.llrp;
  const ExtractedSignetPart& signet = extracted.signet;
  const ExtractedTolvexPart* tolvex = extracted.tolvex ? &*extracted.tolvex : nullptr;

  row.setLimitedRdm(extracted.limitedRdm);
  if (extracted.confirmed) row.confirmed = true;  // once real, always real
  row.problematic = extracted.problematic;
  row.problemReason = extracted.problemReason;
  row.setConnectionStatus(extracted.connectionStatus);
  row.setProtocols(extracted.protocolStatuses);

  row.setIdentifying(presentAndTrue(artNet.identifying) || presentAndTrue(rdm.identifying) ||
                     presentAndTrue(llrp.identifying) ||
                     (tolvex != nullptr && presentAndTrue(tolvex->identifying)));

  if (rdm.productCategory) row.setProductCategory(*rdm.productCategory);

  const bool isSwitch =
      row.productCategoryIsSet() && !row.getProductCategory().empty() &&
      row.getProductCategory() == productCategoryName(kProductCategoryNetworkSwitch);
  if (isSwitch) {
    row.setNodeType(model::NodeType(NodeTypeValue::Switch));
  } else if (artNet.nodeType) {
    row.setNodeType(model::NodeType(*artNet.nodeType));
  } else if (rdm.nodeType) {
    row.setNodeType(model::NodeType(*rdm.nodeType));
  } else if (signet.nodeType) {
    row.setNodeType(model::NodeType(*signet.nodeType));
  } else {
    row.setNodeType(model::NodeType(NodeTypeValue::Unknown));
  }

  if (usable(artNet.artnetLongName)) row.setArtnetLongName(*artNet.artnetLongName);
  if (rdm.rdmDeviceLabel) row.setRdmDeviceLabel(*rdm.rdmDeviceLabel);

  // A name must show something: blank names are passed over.
  std::optional<std::string> settingsName;
  if (tolvex != nullptr) {
    if (auto settings = tryReadModel<model::TolvexDeviceSettings>(tolvex->settings)) {
      settingsName = settings->getDeviceName();
    }
  }
  for (const OptionalText& name : {settingsName, OptionalText(row.getRdmDeviceLabel()),
                                   signet.deviceName, OptionalText(row.getArtnetLongName())}) {
    if (name && isUsableText(*name)) {
      row.setDeviceName(*name);
      break;
    }
  }

  if (const OptionalText* label =
          firstUsable({&artNet.manufacturerLabel, &rdm.manufacturerLabel, &llrp.manufacturerLabel,
                       &signet.manufacturerLabel})) {
    row.setManufacturerLabel(**label);
  }
  if (const OptionalText* description = firstUsable(
          {&rdm.modelDescription, &artNet.modelDescription, &signet.modelDescription})) {
    row.setModelDescription(**description);
  }

  std::optional<model::TolvexIpConfig> tolvexIp;
  if (tolvex != nullptr) tolvexIp = tryReadModel<model::TolvexIpConfig>(tolvex->ipConfig);
  if (tolvexIp && !tolvexIp->getIpAddress().empty()) {
    row.setIpAddress(tolvexIp->getIpAddress());
  } else if (!extracted.ipText.empty()) {
    row.setIpAddress(extracted.ipText);
  } else if (const OptionalText* address = firstUsable(
                 {&artNet.ipAddress, &rdm.ipAddress, &llrp.ipAddress, &signet.ipAddress})) {
    row.setIpAddress(**address);
  }
  if (tolvexIp && !tolvexIp->getSubnetMask().empty()) {
    row.setSubnetMask(tolvexIp->getSubnetMask());
  } else if (const OptionalText* mask = firstUsable({&artNet.subnetMask, &rdm.subnetMask})) {
    row.setSubnetMask(**mask);
  }
  if (tolvexIp && !tolvexIp->getGateway().empty()) {
    row.setDefaultGateway(tolvexIp->getGateway());
  } else if (const OptionalText* gateway =
                 firstUsable({&artNet.defaultGateway, &rdm.defaultGateway})) {
    row.setDefaultGateway(**gateway);
  }
  if (tolvexIp) {
    row.setIpConfig(StringFunctions::ipModeName(tolvexIp->getIsDhcp()));
  } else if (const OptionalText* mode = firstUsable({&artNet.ipConfig, &rdm.ipConfig})) {
    row.setIpConfig(**mode);
  }

  // A valid MAC, once known, stays: later reports cannot replace it.
  static const OptionalText kNoMac;
  if (!isValidMac(row.getMacAddress())) {
    if (const OptionalText* mac = firstUsable(
            {&artNet.macAddress, &rdm.macAddress, tolvex ? &tolvex->macAddress : &kNoMac})) {
      row.setMacAddress(**mac);
    }
  }
  if (!isValidMac(row.getMacAddress())) {
    if (OptionalText mac = services.resolver().lookup(row.getIpAddress())) {
      row.setMacAddress(*mac);
    }
  }
  if (!isValidMac(row.getMacAddress())) row.setMacAddress("");

  if (llrp.dhcpCapable) {
    row.setDhcpCapable(*llrp.dhcpCapable);
  } else if (artNet.dhcpCapable) {
    row.setDhcpCapable(*artNet.dhcpCapable);
  }

  row.setWrongSubnet(isWrongSubnet(row, extracted, services));

  if (rdm.rdmUid) row.setRdmUid(*rdm.rdmUid);
  if (rdm.modelId) {
    row.setModelId(*rdm.modelId);
  } else if (signet.modelId) {
    row.setModelId(*signet.modelId);
  }
  if (rdm.softwareLabel) {
    row.setSoftwareLabel(*rdm.softwareLabel);
  } else if (signet.softwareLabel) {
    row.setSoftwareLabel(*signet.softwareLabel);
  }
  if (signet.dmxUniverse) row.setDmxUniverse(*signet.dmxUniverse);

  if (rdm.dmxPersonalityIndex) row.setDmxPersonalityIndex(*rdm.dmxPersonalityIndex);
  if (rdm.dmxPersonalityLabel) row.setDmxPersonalityLabel(*rdm.dmxPersonalityLabel);
  if (rdm.bootSoftwareVersion) row.setBootSoftwareVersion(*rdm.bootSoftwareVersion);

  // Over LLRP alone the address cannot be trusted to be the one the DMX line sees.
  if (rdm.dmxAddress && !extracted.limitedRdm) {
    row.setDmxAddress(*rdm.dmxAddress);
  } else {
    row.unsetDmxAddress();
  }

  if (rdm.dmxPersonalityCount) row.setDmxPersonalityCount(*rdm.dmxPersonalityCount);
  if (rdm.dmxPersonalities) row.setDmxPersonalities(*rdm.dmxPersonalities);
  if (rdm.slots) row.setSlots(*rdm.slots);
  if (rdm.dmxFootprint) row.setDmxFootprint(*rdm.dmxFootprint);
  if (rdm.subDeviceCount) row.setSubDeviceCount(*rdm.subDeviceCount);
  if (rdm.sensorCount) row.setSensorCount(*rdm.sensorCount);

  if (rdm.sensors) {
    row.setSensors(*rdm.sensors);
    if (SensorHistoryRecorder* recorder = SensorHistoryRecorder::instance()) {
      const int64_t now = wallTicks(services.now());
      for (const model::Sensor& sensor : *rdm.sensors) {
        recorder->record(row.getId(), sensor.getId(), sensor.getCurrentValue(),
                         sensor.getRawCurrentValue(), now);
      }
    }
  } else {
    // An unset list that still held entries would be written anyway.
    row.setSensors({});
    row.unsetSensors();
  }

  if (rdm.factoryDefaults) row.setFactoryDefaults(*rdm.factoryDefaults);
  if (rdm.productDetails && !rdm.productDetails->empty()) {
    row.setProductDetails(*rdm.productDetails);
  } else if (signet.productDetails) {
    row.setProductDetails(*signet.productDetails);
  }
  if (rdm.availableLanguages) row.setAvailableLanguages(*rdm.availableLanguages);
  // The RDM counters are unsigned 32-bit: the record's members are wide enough for all of them.
  if (rdm.deviceHours) row.setDeviceHours(*rdm.deviceHours);
  if (rdm.lampHours) row.setLampHours(*rdm.lampHours);
  if (rdm.lampStrikes) row.setLampStrikes(*rdm.lampStrikes);
  if (rdm.lampState) row.setLampState(*rdm.lampState);
  if (rdm.lampOnMode) row.setLampOnMode(*rdm.lampOnMode);
  if (rdm.devicePowerCycles) row.setDevicePowerCycles(*rdm.devicePowerCycles);

  row.setIsTolvex(isTolvexDevice(row, extracted));
  applyTolvexBlocks(row, extracted);

  if (rdm.networkInterfaces) row.setNetworkInterfaces(*rdm.networkInterfaces);
  if (rdm.primaryInterfaceId) {
    row.setPrimaryInterfaceId(static_cast<int32_t>(*rdm.primaryInterfaceId));
  }

  row.discoveredPorts = extracted.ports;
  markReadOnlyModel(row);
}

}  // namespace UIDeviceFactory
