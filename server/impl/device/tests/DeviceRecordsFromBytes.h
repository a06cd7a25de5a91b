#pragma once

// Protocol records of one unified device filled from arbitrary bytes, for the robustness loop
// of the extraction parts and its fuzz target: every fixed-width field and number takes the
// bytes as they come, so labels hold zero bytes, control characters and broken UTF-8. Sig-Net
// texts are the exception: the Sig-Net codec lets only UTF-8 into its records, so they get
// valid UTF-8 (control characters included) made from the bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "ArtNetRemoteDeviceInfo.h"
#include "LlrpRemoteDeviceInfo.h"
#include "ProtocolParts.h"
#include "RdmDevice.h"
#include "SignetDeviceInfo.h"
#include "SignetNodeDescription.h"

namespace device_test {

// The input, byte by byte; zeros once it runs out.
class ByteSource {
 public:
  explicit ByteSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  bool flag() { return (byte() & 1) != 0; }
  template <class Byte, size_t N>
  void fill(std::array<Byte, N>& field) {
    for (Byte& b : field) b = static_cast<Byte>(byte());
  }
  // Up to `limit` characters of valid UTF-8, zero bytes left out.
  std::string text(size_t limit = 24) {
    std::string out;
    for (size_t n = byte() % (limit + 1); n > 0; --n) {
      const uint8_t b = byte();
      if (b == 0) continue;
      if (b < 0x80) {
        out += char(b);
      } else {
        out += char(0xC2 | (b >> 6 & 1));
        out += char(0x80 | (b & 0x3F));
      }
    }
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

struct DeviceRecords {
  ArtNetRemoteDeviceInfo artNet;
  ArtNetLocalDeviceInfo ownArtNet;
  RdmDevice rdm;
  OV::LLRP::LlrpRemoteDeviceInfo llrp;
  signet::DeviceInfo signet;
  UnifiedDevice device;
};

inline void fillArtNet(ByteSource& in, ArtNetRemoteDeviceInfo& node) {
  node.estaManufacturer = in.u16();
  node.oem = in.u16();
  node.style = in.byte();
  in.fill(node.longName);
  node.status1 = in.byte();
  node.status2 = in.byte();
  node.network.ip = IPv4(in.u32());
  node.network.mask = IPv4(in.u32());
  node.network.gateway = IPv4(in.u32());
  MacAddress::Bytes mac;
  in.fill(mac);
  node.network.mac = MacAddress::fromBytes(mac);
}

inline void fillRdm(ByteSource& in, RdmDevice& record) {
  record.uid = RdmUid(in.u16(), in.u32());
  record.identify = in.byte();
  record.deviceModelId = in.u16();
  record.productCategory = in.u16();
  in.fill(record.modelDescription);
  in.fill(record.deviceLabel);
  in.fill(record.softwareVersionLabel);
  in.fill(record.bootSoftwareVersionLabel);
  record.dmxStartAddress = in.u16();
  record.dmxFootprint = in.u16();
  record.currentPersonality = in.byte();
  record.personalityCount = in.byte();
  for (int n = in.byte() % 6; n > 0; --n) {
    RdmPersonalityDescription description;
    in.fill(description.description);
    description.footprint = in.u16();
    record.personalityDescriptions[in.byte()] = description;
  }
  record.slotCount = in.u16();
  for (size_t i = 0, used = std::min<size_t>(record.usedSlots(), in.byte() % 8); i < used; ++i) {
    RdmSlotEntry& slot = record.slots[i];
    slot.slotOffset = in.u16();
    slot.slotType = in.byte();
    slot.slotLabelId = in.u16();
    in.fill(slot.description);
    slot.defaultValue = in.byte();
  }
  record.subDeviceCount = in.u16();
  record.sensorCount = in.byte();
  for (int n = in.byte() % 5; n > 0; --n) {
    SensorDefinition sensor;
    sensor.type = in.byte();
    sensor.unit = in.byte();
    sensor.prefix = in.byte();
    sensor.rangeMinimum = int16_t(in.u16());
    sensor.rangeMaximum = int16_t(in.u16());
    sensor.normalMinimum = int16_t(in.u16());
    sensor.normalMaximum = int16_t(in.u16());
    sensor.recordedValueSupport = in.byte();
    in.fill(sensor.description);
    sensor.presentValue = int16_t(in.u16());
    sensor.lowestValue = int16_t(in.u16());
    sensor.highestValue = int16_t(in.u16());
    sensor.recordedValue = int16_t(in.u16());
    record.sensors.add(in.byte(), sensor);
  }
  record.factoryDefaults = in.flag();
  for (int n = in.byte() % 6; n > 0; --n) record.productDetailIds.push_back(in.u16());
  for (int n = in.byte() % 6; n > 0; --n) record.languages.push_back(in.u16());
  record.deviceHours = in.u32();
  record.lampHours = in.u32();
  record.lampStrikes = in.u32();
  record.lampState = in.byte();
  record.lampOnMode = in.byte();
  record.devicePowerCycles = in.u32();
  for (int n = in.byte() % 4; n > 0; --n) {
    E137_2::Interface interface;
    interface.interfaceId = in.u32();
    interface.hardwareType = in.u16();
    in.fill(interface.label);
    in.fill(interface.macAddress);
    interface.dhcp = in.byte();
    interface.zeroconfMode = in.byte();
    interface.prefixLength = in.byte();
    interface.ipv4Address = in.u32();
    interface.defaultRoute = in.u32();
    record.interfaces.add(interface.interfaceId, interface);
  }
}

inline void fillSignet(ByteSource& in, signet::DiscoveredNode& node) {
  in.fill(node.tuid);
  node.endpoint = in.u16();
  if (in.flag()) node.soem = in.u32();
  node.protocolVersion = in.byte();
  node.softwareVersionLabel = in.text();
  node.deviceLabel = in.text();
  node.modelDescription = in.text();
  node.roles = in.u32();
  const uint32_t present = in.u32();
  const auto has = [&](int bit) { return ((present >> bit) & 1) != 0; };
  if (has(0)) node.dataEndpointCount = in.u16();
  if (has(1)) node.rootMulticastMode = in.u16();
  if (has(2)) node.otwPort = in.u32();
  if (has(3)) node.rootIdentify = in.u32();
  if (has(4)) node.rootStatus = in.u32();
  node.uriScope = in.text();
  for (int n = in.byte() % 4; n > 0; --n) node.supportedTids.push_back(in.u16());
  for (int n = in.byte() % 3; n > 0; --n) node.securityEvents.push_back({in.u16(), in.u32()});
  if (has(5)) node.diagnostic = in.text();
  node.endpointUniverse = in.u16();
  node.endpointLabel = in.text();
  node.endpointCapabilities = in.u32();
  if (has(6)) node.endpointMulticast = in.u32();
  if (has(7)) node.endpointDirection = uint64_t(in.u32()) << 32 | in.u32();
  if (has(8)) {
    std::vector<uint8_t> priorities(in.byte() % 5);
    for (uint8_t& p : priorities) p = in.byte();
    node.inputPriorities = priorities;
  }
  if (has(9)) node.endpointStatus = in.u32();
  if (has(10)) node.endpointFailover = std::array<uint16_t, 2>{in.u16(), in.u16()};
  if (has(11)) node.dmxTiming = std::array<uint8_t, 2>{in.byte(), in.byte()};
  if (has(12)) node.maximumRefresh = in.byte();
  if (has(13)) node.endpointProtocol = in.byte();
  if (has(14)) node.endpointIdentify = in.byte();
  if (has(15)) node.levelFoldback = std::vector<uint8_t>(in.byte());
  if (has(16)) node.rdmConfig = in.byte();
  if (has(17)) node.rdmLimit = in.byte();
  if (has(18)) node.rdmCredits = in.byte();
  if (has(19)) {
    signet::NodeNetworkData& network = node.network.emplace();
    in.fill(network.macAddress);
    network.ipv4Mode = in.byte();
    network.activeIpv4Address = in.u32();
    network.activeIpv4Netmask = in.u32();
    network.activeIpv4Gateway = in.u32();
    network.ipv6Mode = in.byte();
    in.fill(network.activeIpv6Address);
    network.activeIpv6PrefixLength = in.byte();
    in.fill(network.activeIpv6Gateway);
    network.presentMask = in.u16();
  }
  node.uriPath = in.text();
  node.scope = in.text();
  node.ipv4Address = in.u32();
}

// Fills the records and attaches those the first byte picks to the device, which is built
// anew (the records must outlive it).
inline void fillDeviceRecords(ByteSource& in, DeviceRecords& records) {
  const uint8_t protocols = in.byte();
  records.device = UnifiedDevice(
      UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(in.u32()), RdmUid(), AcnCid{}));
  fillArtNet(in, records.artNet);
  in.fill(records.ownArtNet.reply.data);
  fillRdm(in, records.rdm);
  records.llrp.uid = RdmUid(in.u16(), in.u32());
  records.llrp.ipv4 = IPv4(in.u32());
  records.llrp.identify = in.flag();
  fillSignet(in, records.signet.node);
  using Protocol = UnifiedDevice::Protocol;
  if (protocols & 0x01) records.device.addDevice(Protocol::ARTNET, &records.artNet);
  if (protocols & 0x02) records.device.addDevice(Protocol::ARTNET, &records.ownArtNet);
  if (protocols & 0x04) records.device.addDevice(Protocol::RDM, &records.rdm);
  if (protocols & 0x08) records.device.addDevice(Protocol::LLRP, &records.llrp);
  if (protocols & 0x10) records.device.addDevice(Protocol::SIGNET, &records.signet);
}

template <class T>
void putOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// Every member of a part, models through their own writers.
inline nlohmann::json partJson(const ExtractedProtocolPart& p) {
  nlohmann::json j = nlohmann::json::object();
  putOptional(j, "artnetLongName", p.artnetLongName);
  putOptional(j, "manufacturerLabel", p.manufacturerLabel);
  putOptional(j, "modelDescription", p.modelDescription);
  putOptional(j, "ipAddress", p.ipAddress);
  putOptional(j, "subnetMask", p.subnetMask);
  putOptional(j, "defaultGateway", p.defaultGateway);
  putOptional(j, "ipConfig", p.ipConfig);
  putOptional(j, "macAddress", p.macAddress);
  putOptional(j, "rdmUid", p.rdmUid);
  putOptional(j, "rdmDeviceLabel", p.rdmDeviceLabel);
  putOptional(j, "modelId", p.modelId);
  putOptional(j, "softwareLabel", p.softwareLabel);
  putOptional(j, "dmxPersonalityLabel", p.dmxPersonalityLabel);
  putOptional(j, "productCategory", p.productCategory);
  putOptional(j, "bootSoftwareVersion", p.bootSoftwareVersion);
  putOptional(j, "productDetails", p.productDetails);
  putOptional(j, "availableLanguages", p.availableLanguages);
  putOptional(j, "networkInterfaces", p.networkInterfaces);
  putOptional(j, "dmxPersonalities", p.dmxPersonalities);
  putOptional(j, "slots", p.slots);
  putOptional(j, "sensors", p.sensors);
  return j;
}

inline nlohmann::json partJson(const ExtractedSignetPart& p) {
  nlohmann::json j = nlohmann::json::object();
  putOptional(j, "deviceName", p.deviceName);
  putOptional(j, "manufacturerLabel", p.manufacturerLabel);
  putOptional(j, "modelDescription", p.modelDescription);
  putOptional(j, "ipAddress", p.ipAddress);
  putOptional(j, "modelId", p.modelId);
  putOptional(j, "softwareLabel", p.softwareLabel);
  putOptional(j, "productDetails", p.productDetails);
  return j;
}

// The four parts of the device as one JSON value.
inline nlohmann::json extractedPartsJson(const UnifiedDevice& device) {
  return {{"artNet", partJson(UIDeviceFactory::fillArtNetDevice(device))},
          {"llrp", partJson(UIDeviceFactory::fillLlrpDevice(device))},
          {"rdm", partJson(UIDeviceFactory::fillRdmDevice(device))},
          {"signet", partJson(UIDeviceFactory::describeSignetNode(device))}};
}

}  // namespace device_test
