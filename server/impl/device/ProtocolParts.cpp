#include "ProtocolParts.h"

#include <algorithm>
#include <string_view>

#include "ArtNetNodeFields.h"
#include "E120Texts.h"
#include "ExtractionHelpers.h"
#include "LlrpRemoteDeviceInfo.h"
#include "ManufacturerRegistries.h"
#include "RdmDevice.h"
#include "SensorModel.h"
#include "StringFunctions.h"

namespace model = org::openapitools::server::model;
using Protocol = UnifiedDevice::Protocol;

namespace {

// ArtPollReply Style codes.
constexpr uint8_t kStyleNode = 0x00;
constexpr uint8_t kStyleController = 0x01;
// Status1 bits 7-6 (indicator state): 01 is locate/identify.
constexpr uint8_t kStatus1IndicatorMask = 0xC0;
constexpr uint8_t kStatus1IndicatorLocate = 0x40;
// Status2: bit 1 the address came from DHCP, bit 2 the node can do DHCP.
constexpr uint8_t kStatus2DhcpConfigured = 0x02;
constexpr uint8_t kStatus2DhcpCapable = 0x04;
// E1.37-2 hardware type of an Ethernet interface (ARP hardware type 1).
constexpr uint16_t kHardwareTypeEthernet = 1;
// E1.37-2 DHCP mode.
constexpr uint8_t kDhcpModeStatic = 0;
constexpr uint8_t kDhcpModeDhcp = 1;
// The most personalities DMX_PERSONALITY can number.
constexpr unsigned kMaxPersonalities = 255;

template <size_t N>
std::string fieldText(const std::array<char, N>& field) {
  return StringFunctions::sanitizeText(std::string_view(field.data(), N));
}

template <size_t N>
std::string fieldText(const std::array<uint8_t, N>& field) {
  return StringFunctions::sanitizeText(
      std::string_view(reinterpret_cast<const char*>(field.data()), N));
}

std::optional<std::string> addressText(IPv4 address) {
  if (address.isEmpty()) return std::nullopt;
  return StringFunctions::ipv4ToString(address);
}

std::string manufacturerLabel(uint16_t manufacturerId) {
  return StringFunctions::sanitizeText(estaManufacturerName(manufacturerId));
}

model::DeviceNetworkInterface networkInterface(uint32_t id, const E137_2::Interface& record) {
  model::DeviceNetworkInterface out;
  out.setInterfaceId(static_cast<int32_t>(id));
  out.setInterfaceType(record.hardwareType == kHardwareTypeEthernet ? "Ethernet" : "Unknown");
  out.setLabel(fieldText(record.label));
  out.setMacAddress(StringFunctions::macToString(record.macAddress));
  if (auto text = addressText(IPv4(record.ipv4Address))) out.setIpAddress(*text);
  if (auto text = addressText(IPv4(record.defaultRoute))) out.setGateway(*text);
  if (record.prefixLength != 0) {
    out.setSubnetMask(
        StringFunctions::ipv4ToString(StringFunctions::prefixLengthToMask(record.prefixLength)));
  }
  if (record.dhcp == kDhcpModeDhcp) {
    out.setIpConfig("dhcp");
  } else if (record.dhcp == kDhcpModeStatic) {
    out.setIpConfig("static");
  } else if (record.zeroconfMode == 1) {
    out.setIpConfig("zeroconf");
  }
  return out;
}

void fillNetworkInterfaces(const RdmDevice& record, ExtractedProtocolPart& part) {
  if (record.interfaces.empty()) return;
  std::vector<model::DeviceNetworkInterface> interfaces;
  interfaces.reserve(record.interfaces.size());
  for (const auto& [id, interface] : record.interfaces) {
    interfaces.push_back(networkInterface(id, interface));
  }
  // The table is ordered by id: the first entry is the lowest, whole id kept.
  part.primaryInterfaceId = record.interfaces.begin()->first;
  const model::DeviceNetworkInterface& first = interfaces.front();
  if (first.ipAddressIsSet()) part.ipAddress = first.getIpAddress();
  if (first.subnetMaskIsSet()) part.subnetMask = first.getSubnetMask();
  if (first.gatewayIsSet()) part.defaultGateway = first.getGateway();
  if (auto mac = normalizeMacText(first.getMacAddress())) part.macAddress = std::move(*mac);
  if (!first.getIpConfig().empty()) part.ipConfig = first.getIpConfig();
  part.networkInterfaces = std::move(interfaces);
}

void fillPersonalities(const RdmDevice& record, ExtractedProtocolPart& part) {
  const auto description = [&](unsigned key) {
    const auto it = record.personalityDescriptions.find(static_cast<uint8_t>(key));
    return it != record.personalityDescriptions.end() ? it->second : RdmPersonalityDescription{};
  };
  const unsigned current = record.currentPersonality;
  if (current >= 1 && current <= record.personalityCount) {
    part.dmxPersonalityLabel = fieldText(description(current - 1).description);
  }
  part.dmxPersonalityIndex = record.currentPersonality;
  part.dmxPersonalityCount = record.personalityCount;
  part.dmxFootprint = record.dmxFootprint;

  std::vector<model::DmxPersonality> personalities;
  for (unsigned k = 0; k < record.personalityCount && k < kMaxPersonalities; ++k) {
    const RdmPersonalityDescription entry = description(k);
    const std::string label = fieldText(entry.description);
    if (entry.footprint == 0 && label.empty()) continue;
    model::DmxPersonality personality;
    personality.setIndex(static_cast<int32_t>(k + 1));
    personality.setLabel(label);
    personality.setDmxFootprint(entry.footprint);
    personalities.push_back(std::move(personality));
  }
  if (!personalities.empty()) part.dmxPersonalities = std::move(personalities);
}

void fillSlots(const RdmDevice& record, ExtractedProtocolPart& part) {
  std::vector<model::SlotInfo> slots;
  const size_t count = std::min<size_t>(record.slotCount, RdmDevice::kMaxSlots);
  slots.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const RdmSlotEntry& entry = record.slots[i];
    model::SlotInfo slot;
    slot.setSlotOffset(entry.slotOffset);
    slot.setSlotType(entry.slotType);
    slot.setSlotLabelId(entry.slotLabelId);
    slot.setDefaultValue(entry.defaultValue);
    std::string description = fieldText(entry.description);
    if (!description.empty()) slot.setDescription(std::move(description));
    slots.push_back(std::move(slot));
  }
  if (!slots.empty()) part.slots = std::move(slots);
}

void fillSensors(const RdmDevice& record, ExtractedProtocolPart& part) {
  if (record.sensors.empty()) return;
  std::vector<model::Sensor> sensors;
  sensors.reserve(record.sensors.size());
  for (const auto& [number, sensor] : record.sensors) {
    sensors.push_back(UIDeviceFactory::makeSensor(number, sensor));
  }
  std::stable_sort(
      sensors.begin(), sensors.end(),
      [](const model::Sensor& a, const model::Sensor& b) { return a.getId() < b.getId(); });
  part.sensors = std::move(sensors);
}

std::optional<uint32_t> nonZero(uint32_t value) {
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

namespace UIDeviceFactory {

ExtractedProtocolPart fillArtNetDevice(const UnifiedDevice& device) {
  ExtractedProtocolPart part;
  const std::optional<ArtNetNodeFields> node =
      artNetNodeFields(device.getDeviceInfo(Protocol::ARTNET));
  if (!node) return part;
  if (node->style == kStyleController) {
    part.nodeType = NodeTypeValue::ExternalController;
  } else if (node->style == kStyleNode) {
    part.nodeType = NodeTypeValue::Node;
  }
  if ((node->status1 & kStatus1IndicatorMask) == kStatus1IndicatorLocate) part.identifying = true;
  part.artnetLongName = fieldText(node->longName);
  part.manufacturerLabel = manufacturerLabel(node->estaManufacturer);
  if (const auto product = artNetOemProductName(node->oem)) part.modelDescription = *product;
  part.ipAddress = addressText(!node->ip.isEmpty() ? node->ip : device.getId().getIp());
  part.subnetMask = addressText(node->mask);
  part.defaultGateway = addressText(node->gateway);
  part.ipConfig = StringFunctions::ipModeName((node->status2 & kStatus2DhcpConfigured) != 0);
  part.dhcpCapable = (node->status2 & kStatus2DhcpCapable) != 0;
  part.macAddress = normalizeMacText(StringFunctions::macToString(node->mac.bytes()));
  return part;
}

ExtractedProtocolPart fillLlrpDevice(const UnifiedDevice& device) {
  ExtractedProtocolPart part;
  // The target table's records and the controller's own identity share these fields.
  const auto* target =
      dynamic_cast<const OV::LLRP::LlrpIdentityFields*>(device.getDeviceInfo(Protocol::LLRP));
  if (target == nullptr) return part;
  if (target->identify) part.identifying = true;
  part.ipAddress = addressText(target->ipv4);
  part.manufacturerLabel = manufacturerLabel(target->uid.manufacturerId);
  part.dhcpCapable = true;
  return part;
}

ExtractedProtocolPart fillRdmDevice(const UnifiedDevice& device) {
  ExtractedProtocolPart part;
  const auto* record = dynamic_cast<const RdmDevice*>(device.getDeviceInfo(Protocol::RDM));
  if (record == nullptr) return part;
  if (record->identify != 0) part.identifying = true;
  part.rdmUid = StringFunctions::rdmUidToString(record->uid);
  if (std::string label = fieldText(record->deviceLabel); !label.empty()) {
    part.rdmDeviceLabel = std::move(label);
  }
  if (isValidDmxAddress(record->dmxStartAddress)) part.dmxAddress = record->dmxStartAddress;
  if (record->deviceModelId != 0) part.modelId = std::to_string(record->deviceModelId);
  part.manufacturerLabel = manufacturerLabel(record->uid.manufacturerId);
  part.softwareLabel = fieldText(record->softwareVersionLabel);
  if (std::string description = fieldText(record->modelDescription); !description.empty()) {
    part.modelDescription = std::move(description);
  }
  fillPersonalities(*record, part);
  fillSlots(*record, part);
  part.subDeviceCount = record->subDeviceCount;
  part.sensorCount = record->sensorCount;
  fillSensors(*record, part);
  part.productCategory = std::string(productCategoryName(record->productCategory));
  part.bootSoftwareVersion = fieldText(record->bootSoftwareVersionLabel);
  part.factoryDefaults = record->factoryDefaults;
  part.productDetails = productDetailNames(record->productDetailIds);
  part.availableLanguages = languageCodeTexts(record->languages);
  part.deviceHours = nonZero(record->deviceHours);
  part.lampHours = nonZero(record->lampHours);
  part.lampStrikes = nonZero(record->lampStrikes);
  part.lampState = record->lampState;
  part.lampOnMode = record->lampOnMode;
  part.devicePowerCycles = nonZero(record->devicePowerCycles);
  if (device.getDeviceInfo(Protocol::ARTNET) == nullptr) part.nodeType = NodeTypeValue::Fixture;
  fillNetworkInterfaces(*record, part);
  return part;
}

}  // namespace UIDeviceFactory
