// The Art-Net, LLRP and RDM parts of an extracted device, over small hand-built records.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ArtNetRemoteDeviceInfo.h"
#include "LlrpRemoteDeviceInfo.h"
#include "ProtocolParts.h"
#include "RdmDevice.h"

namespace {

namespace model = org::openapitools::server::model;
using Protocol = UnifiedDevice::Protocol;
using UIDeviceFactory::fillArtNetDevice;
using UIDeviceFactory::fillLlrpDevice;
using UIDeviceFactory::fillRdmDevice;

constexpr Uuid kUuid = {0x5c, 0x1a, 0x0f, 0x3e, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0x01, 0x2c};
const IPv4 kIdentityIp = IPv4::fromOctets(10, 0, 0, 7);

UnifiedDevice deviceAt(IPv4 ip) { return UnifiedDevice(UnifiedDeviceId(kUuid, ip, {}, {})); }

template <size_t N, class Byte>
void putText(std::array<Byte, N>& field, const std::string& bytes) {
  field = {};
  std::memcpy(field.data(), bytes.data(), std::min(bytes.size(), N));
}

// ---------------------------------------------------------------------------------------
// Art-Net

ArtNetRemoteDeviceInfo artNetNode() {
  ArtNetRemoteDeviceInfo node;
  node.estaManufacturer = 0x22A6;
  node.oem = 0x0091;
  node.style = 0;
  node.status1 = 0xC0;
  node.status2 = 0x00;
  node.setLongNameText("Stage left");
  node.network.ip = IPv4::fromOctets(10, 0, 0, 5);
  node.network.mac = MacAddress::fromBytes({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f});
  return node;
}

ExtractedProtocolPart artNetPartOf(const ArtNetDeviceInfo& node, IPv4 identityIp = kIdentityIp) {
  UnifiedDevice device = deviceAt(identityIp);
  device.addDevice(Protocol::ARTNET, const_cast<ArtNetDeviceInfo*>(&node));
  return fillArtNetDevice(device);
}

TEST(ArtNetPart, NodeRecordValues) {
  ArtNetRemoteDeviceInfo node = artNetNode();
  node.network.mask = IPv4::fromOctets(255, 255, 255, 0);
  node.network.gateway = IPv4::fromOctets(10, 0, 0, 254);
  const ExtractedProtocolPart part = artNetPartOf(node);
  EXPECT_EQ(part.artnetLongName, "Stage left");
  EXPECT_EQ(part.manufacturerLabel, "Havrel Lighting Inc.");
  EXPECT_EQ(part.modelDescription, "Four Port Node");
  EXPECT_EQ(part.ipAddress, "10.0.0.5");
  EXPECT_EQ(part.subnetMask, "255.255.255.0");
  EXPECT_EQ(part.defaultGateway, "10.0.0.254");
  EXPECT_EQ(part.macAddress, "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(part.nodeType, NodeTypeValue::Node);
  EXPECT_EQ(part.identifying, std::nullopt);
  EXPECT_EQ(part.ipConfig, "static");
  EXPECT_EQ(part.dhcpCapable, false);
  // Only what Art-Net can tell.
  EXPECT_FALSE(part.rdmUid || part.rdmDeviceLabel || part.dmxAddress || part.modelId ||
               part.softwareLabel || part.productDetails || part.networkInterfaces ||
               part.primaryInterfaceId || part.sensors);
}

TEST(ArtNetPart, StyleCodes) {
  struct Row {
    uint8_t style;
    std::optional<NodeTypeValue> nodeType;
  };
  for (const Row row : {Row{0, NodeTypeValue::Node}, Row{1, NodeTypeValue::ExternalController},
                        Row{2, std::nullopt}, Row{0x7F, std::nullopt}}) {
    SCOPED_TRACE(int(row.style));
    ArtNetRemoteDeviceInfo node = artNetNode();
    node.style = row.style;
    EXPECT_EQ(artNetPartOf(node).nodeType, row.nodeType);
  }
}

TEST(ArtNetPart, StatusBits) {
  struct Row {
    uint8_t status1;
    uint8_t status2;
    std::optional<bool> identifying;
    const char* ipConfig;
    bool dhcpCapable;
  };
  const Row rows[] = {
      {0x40, 0x06, true, "dhcp", true},  // locate indicators; DHCP set and capable
      {0x7F, 0x00, true, "static", false},
      {0xC0, 0x02, std::nullopt, "dhcp", false},    // normal indicators
      {0x80, 0x04, std::nullopt, "static", true},   // muted indicators
      {0x00, 0xF9, std::nullopt, "static", false},  // unknown indicators; other bits ignored
      {0x3F, 0xFF, std::nullopt, "dhcp", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.status1) << "/" << int(row.status2));
    ArtNetRemoteDeviceInfo node = artNetNode();
    node.status1 = row.status1;
    node.status2 = row.status2;
    const ExtractedProtocolPart part = artNetPartOf(node);
    EXPECT_EQ(part.identifying, row.identifying);
    EXPECT_EQ(part.ipConfig, row.ipConfig);
    EXPECT_EQ(part.dhcpCapable, row.dhcpCapable);
  }
}

TEST(ArtNetPart, AddressesFallBackToTheIdentityAndZeroesStayAbsent) {
  struct Row {
    IPv4 node;
    IPv4 identity;
    std::optional<std::string> ipAddress;
  };
  const Row rows[] = {
      {IPv4::fromOctets(10, 0, 0, 5), kIdentityIp, "10.0.0.5"},
      {IPv4(), kIdentityIp, "10.0.0.7"},
      {IPv4(), IPv4(), std::nullopt},
  };
  for (const Row& row : rows) {
    ArtNetRemoteDeviceInfo node = artNetNode();
    node.network.ip = row.node;
    node.network.mac = MacAddress();
    const ExtractedProtocolPart part = artNetPartOf(node, row.identity);
    EXPECT_EQ(part.ipAddress, row.ipAddress);
    EXPECT_EQ(part.subnetMask, std::nullopt);
    EXPECT_EQ(part.defaultGateway, std::nullopt);
    EXPECT_EQ(part.macAddress, std::nullopt) << "an all-zero MAC";
  }
}

TEST(ArtNetPart, NamesAndRegistryTexts) {
  struct Row {
    std::string longName;  // raw bytes of the 64-byte field
    uint16_t esta;
    uint16_t oem;
    std::string artnetLongName;
    std::string manufacturerLabel;
    std::optional<std::string> modelDescription;
  };
  const Row rows[] = {
      {std::string("Gate\0Left", 9), 0x0000, 0x00FF, "Gate", "PLASA", "OemUnknown"},
      {"Gate \x01 B", 0x7FF0, 0x1234, "Gate  B", "Unknown (0x7ff0)", std::nullopt},
      {std::string(64, 'N'), 0x0004, 0xFFFF, std::string(64, 'N'), "Unknown (0x4)", "OemGlobal"},
      {"Caf\xC3\xA9 \xFF", 0x082E, 0x0A8E, "Caf\xC3\xA9 \xEF\xBF\xBD", "Orvane GmbH", "Aleda K5  "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.artnetLongName);
    ArtNetRemoteDeviceInfo node = artNetNode();
    putText(node.longName, row.longName);
    node.estaManufacturer = row.esta;
    node.oem = row.oem;
    const ExtractedProtocolPart part = artNetPartOf(node);
    EXPECT_EQ(part.artnetLongName, row.artnetLongName);
    EXPECT_EQ(part.manufacturerLabel, row.manufacturerLabel);
    EXPECT_EQ(part.modelDescription, row.modelDescription);
  }
}

TEST(ArtNetPart, TheControllersOwnNodeIsReadFromItsReplyImage) {
  ArtNetLocalDeviceInfo own;
  own.reply.setEstaMan(0x082E);
  own.reply.setOem(0x0001);
  own.reply.setLongName("Marlix");
  own.reply.setIp(IPv4::fromOctets(10, 0, 0, 1));
  own.reply.setMac(MacAddress::fromBytes({0, 0x11, 0x22, 0x33, 0x44, 0x55}));
  own.reply.data[ArtPollReplyMembers::STYLE] = 1;
  own.reply.data[ArtPollReplyMembers::STATUS1] = 0x40;
  own.reply.data[ArtPollReplyMembers::STATUS2] = 0x06;
  UnifiedDevice device = deviceAt(IPv4());
  device.addDevice(Protocol::ARTNET, &own);
  const ExtractedProtocolPart part = fillArtNetDevice(device);
  EXPECT_EQ(part.artnetLongName, "Marlix");
  EXPECT_EQ(part.manufacturerLabel, "Orvane GmbH");
  EXPECT_EQ(part.modelDescription, "Netgate");
  EXPECT_EQ(part.ipAddress, "10.0.0.1");
  EXPECT_EQ(part.macAddress, "00:11:22:33:44:55");
  EXPECT_EQ(part.nodeType, NodeTypeValue::ExternalController);
  EXPECT_EQ(part.identifying, true);
  EXPECT_EQ(part.ipConfig, "dhcp");
}

TEST(ProtocolParts, WithoutTheirRecordEveryMemberIsAbsent) {
  RdmDevice responder(RdmUid(0x7A70, 1));
  ArtNetRemoteDeviceInfo node = artNetNode();
  UnifiedDevice onlyRdm = deviceAt(kIdentityIp);
  onlyRdm.addDevice(Protocol::RDM, &responder);
  UnifiedDevice onlyArtNet = deviceAt(kIdentityIp);
  onlyArtNet.addDevice(Protocol::ARTNET, &node);
  // A record of another kind under a protocol is passed over.
  util::DeviceInfoBase plain;
  UnifiedDevice wrongKinds = deviceAt(kIdentityIp);
  for (Protocol protocol : {Protocol::ARTNET, Protocol::RDM, Protocol::LLRP})
    wrongKinds.addDevice(protocol, &plain);
  const UnifiedDevice empty = deviceAt(kIdentityIp);
  const ExtractedProtocolPart none;
  EXPECT_EQ(fillArtNetDevice(onlyRdm), none);
  EXPECT_EQ(fillLlrpDevice(onlyRdm), none);
  EXPECT_EQ(fillRdmDevice(onlyArtNet), none);
  for (const UnifiedDevice* device : {&empty, static_cast<const UnifiedDevice*>(&wrongKinds)}) {
    EXPECT_EQ(fillArtNetDevice(*device), none);
    EXPECT_EQ(fillLlrpDevice(*device), none);
    EXPECT_EQ(fillRdmDevice(*device), none);
  }
}

// ---------------------------------------------------------------------------------------
// LLRP

TEST(LlrpPart, TargetValues) {
  struct Row {
    bool identify;
    IPv4 ip;
    uint16_t manufacturer;
    std::optional<bool> identifying;
    std::optional<std::string> ipAddress;
    std::string manufacturerLabel;
  };
  const Row rows[] = {
      {true, IPv4::fromOctets(10, 0, 0, 9), 0x22A6, true, "10.0.0.9", "Havrel Lighting Inc."},
      {false, IPv4(), 0x0004, std::nullopt, std::nullopt, "Unknown (0x4)"},
  };
  for (const Row& row : rows) {
    OV::LLRP::LlrpRemoteDeviceInfo target;
    target.identify = row.identify;
    target.ipv4 = row.ip;
    target.uid = RdmUid(row.manufacturer, 0x1234);
    UnifiedDevice device = deviceAt(kIdentityIp);
    device.addDevice(Protocol::LLRP, &target);
    ExtractedProtocolPart expected;
    expected.identifying = row.identifying;
    expected.ipAddress = row.ipAddress;
    expected.manufacturerLabel = row.manufacturerLabel;
    expected.dhcpCapable = true;
    EXPECT_EQ(fillLlrpDevice(device), expected) << "nothing else is set";
  }
  OV::LLRP::LlrpLocalDeviceInfo own;
  own.uid = RdmUid(0x082E, 1);
  UnifiedDevice device = deviceAt(IPv4());
  device.addDevice(Protocol::LLRP, &own);
  EXPECT_EQ(fillLlrpDevice(device).manufacturerLabel, "Orvane GmbH");
}

// ---------------------------------------------------------------------------------------
// RDM

RdmDevice responder() {
  RdmDevice record(RdmUid(0x7A70, 0xFFFFFF04));
  putText(record.deviceLabel, "Dimmer 4");
  putText(record.modelDescription, "Dummy Model");
  putText(record.softwareVersionLabel, "Dummy Software Version");
  putText(record.bootSoftwareVersionLabel, "Boot 1.0  ");
  record.deviceModelId = 0x0102;
  record.productCategory = 0x0500;
  record.dmxStartAddress = 17;
  record.dmxFootprint = 6;
  record.currentPersonality = 1;
  record.personalityCount = 1;
  record.personalityDescriptions[0] = {};
  putText(record.personalityDescriptions[0].description, "Standard");
  record.personalityDescriptions[0].footprint = 6;
  record.subDeviceCount = 4;
  record.productDetailIds = {0x0004, 0x0303};
  record.languages = {uint16_t('e' | 'n' << 8), uint16_t('d' | 'e' << 8)};
  record.lampState = 1;
  record.lampOnMode = 2;
  record.deviceHours = 1200;
  return record;
}

struct RdmFixture {
  RdmDevice record = responder();
  ArtNetRemoteDeviceInfo node = artNetNode();

  ExtractedProtocolPart part(bool alsoArtNet = false) {
    UnifiedDevice device = deviceAt(kIdentityIp);
    if (alsoArtNet) device.addDevice(Protocol::ARTNET, &node);
    device.addDevice(Protocol::RDM, &record);
    return fillRdmDevice(device);
  }
};

TEST(RdmPart, ResponderValues) {
  RdmFixture fixture;
  const ExtractedProtocolPart part = fixture.part();
  EXPECT_EQ(part.rdmUid, "7a70:ffffff04");
  EXPECT_EQ(part.rdmDeviceLabel, "Dimmer 4");
  EXPECT_EQ(part.dmxAddress, 17);
  EXPECT_EQ(part.modelId, "258");
  EXPECT_EQ(part.manufacturerLabel, "Open Lighting");
  EXPECT_EQ(part.softwareLabel, "Dummy Software Version");
  EXPECT_EQ(part.modelDescription, "Dummy Model");
  EXPECT_EQ(part.dmxPersonalityLabel, "Standard");
  EXPECT_EQ(part.dmxPersonalityIndex, 1);
  EXPECT_EQ(part.dmxPersonalityCount, 1);
  EXPECT_EQ(part.dmxFootprint, 6);
  EXPECT_EQ(part.subDeviceCount, 4);
  EXPECT_EQ(part.sensorCount, 0);
  EXPECT_EQ(part.productCategory, "Dimmer");
  EXPECT_EQ(part.bootSoftwareVersion, "Boot 1.0");
  EXPECT_EQ(part.factoryDefaults, false);
  EXPECT_EQ(part.productDetails, (std::vector<std::string>{"LED", "CO\xE2\x82\x82 Effect"}));
  EXPECT_EQ(part.availableLanguages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(part.deviceHours, 1200u);
  EXPECT_EQ(part.lampHours, std::nullopt);
  EXPECT_EQ(part.lampStrikes, std::nullopt);
  EXPECT_EQ(part.devicePowerCycles, std::nullopt);
  EXPECT_EQ(part.lampState, 1);
  EXPECT_EQ(part.lampOnMode, 2);
  EXPECT_EQ(part.identifying, std::nullopt);
  EXPECT_EQ(part.nodeType, NodeTypeValue::Fixture);
  EXPECT_FALSE(part.slots || part.sensors || part.networkInterfaces || part.primaryInterfaceId ||
               part.ipAddress || part.macAddress || part.ipConfig || part.artnetLongName);
}

TEST(RdmPart, TextsThatCleanToNothingStayAbsent) {
  RdmFixture fixture;
  putText(fixture.record.deviceLabel, "   ");
  putText(fixture.record.modelDescription, "\x7F \x1B");
  putText(fixture.record.softwareVersionLabel, "\x01\x02");
  fixture.record.deviceModelId = 0;
  fixture.record.identify = 1;
  const ExtractedProtocolPart part = fixture.part();
  EXPECT_EQ(part.rdmDeviceLabel, std::nullopt);
  EXPECT_EQ(part.modelDescription, std::nullopt);
  EXPECT_EQ(part.softwareLabel, "") << "always set";
  EXPECT_EQ(part.modelId, std::nullopt);
  EXPECT_EQ(part.identifying, true);
}

TEST(RdmPart, DmxAddressOnlyWithinTheUniverse) {
  struct Row {
    uint16_t address;
    std::optional<uint16_t> dmxAddress;
  };
  for (const Row row : {Row{0xFFFF, std::nullopt}, Row{0, std::nullopt}, Row{1, 1}, Row{512, 512},
                        Row{513, std::nullopt}}) {
    SCOPED_TRACE(row.address);
    RdmFixture fixture;
    fixture.record.dmxStartAddress = row.address;
    EXPECT_EQ(fixture.part().dmxAddress, row.dmxAddress);
  }
}

TEST(RdmPart, Personalities) {
  // Count 3, current 2, descriptions for keys 0 and 1 only, footprints 10 and 0, key 1 empty.
  RdmFixture fixture;
  RdmDevice& record = fixture.record;
  record.personalityDescriptions.clear();
  record.personalityCount = 3;
  record.currentPersonality = 2;
  putText(record.personalityDescriptions[0].description, "Full");
  record.personalityDescriptions[0].footprint = 10;
  record.personalityDescriptions[1] = {};
  ExtractedProtocolPart part = fixture.part();
  ASSERT_TRUE(part.dmxPersonalities);
  ASSERT_EQ(part.dmxPersonalities->size(), 1u);
  EXPECT_EQ(part.dmxPersonalities->front().getIndex(), 1);
  EXPECT_EQ(part.dmxPersonalities->front().getLabel(), "Full");
  EXPECT_EQ(part.dmxPersonalities->front().getDmxFootprint(), 10);
  EXPECT_EQ(part.dmxPersonalityLabel, "") << "the empty description of key 1";
  EXPECT_EQ(part.dmxPersonalityIndex, 2);
  EXPECT_EQ(part.dmxPersonalityCount, 3);

  struct Row {
    uint8_t current;
    uint8_t count;
    std::optional<std::string> label;
  };
  for (const Row& row :
       {Row{0, 3, std::nullopt}, Row{4, 3, std::nullopt}, Row{1, 3, "Full"}, Row{3, 3, ""}}) {
    SCOPED_TRACE(int(row.current));
    record.currentPersonality = row.current;
    record.personalityCount = row.count;
    EXPECT_EQ(fixture.part().dmxPersonalityLabel, row.label);
  }
  // A personality with a label and no footprint counts; none at all gives no list.
  putText(record.personalityDescriptions[1].description, "Labelled");
  part = fixture.part();
  ASSERT_TRUE(part.dmxPersonalities);
  ASSERT_EQ(part.dmxPersonalities->size(), 2u);
  EXPECT_EQ(part.dmxPersonalities->at(1).getIndex(), 2);
  EXPECT_EQ(part.dmxPersonalities->at(1).getDmxFootprint(), 0);
  record.personalityDescriptions.clear();
  EXPECT_EQ(fixture.part().dmxPersonalities, std::nullopt);
}

TEST(RdmPart, SlotsAreCappedAt46) {
  RdmFixture fixture;
  RdmDevice& record = fixture.record;
  for (size_t i = 0; i < RdmDevice::kMaxSlots; ++i) {
    record.slots[i].slotOffset = uint16_t(i);
    record.slots[i].slotType = 0;
    record.slots[i].slotLabelId = uint16_t(0x0100 + i);
    record.slots[i].defaultValue = uint8_t(i);
  }
  putText(record.slots[0].description, "Intensity");
  putText(record.slots[1].description, "Pan \x02junk");
  record.slotCount = 60;
  const ExtractedProtocolPart part = fixture.part();
  ASSERT_TRUE(part.slots);
  ASSERT_EQ(part.slots->size(), 46u);
  EXPECT_EQ(part.slots->at(0).getDescription(), "Intensity");
  EXPECT_EQ(part.slots->at(1).getDescription(), "Pan junk");
  EXPECT_FALSE(part.slots->at(2).descriptionIsSet()) << "an empty description is left out";
  EXPECT_EQ(part.slots->at(45).getSlotOffset(), 45);
  EXPECT_EQ(part.slots->at(45).getSlotLabelId(), 0x0100 + 45);
  EXPECT_EQ(part.slots->at(45).getDefaultValue(), 45);
  record.slotCount = 2;
  EXPECT_EQ(fixture.part().slots->size(), 2u);
  record.slotCount = 0;
  EXPECT_EQ(fixture.part().slots, std::nullopt);
}

TEST(RdmPart, FixtureOnlyWithoutArtNet) {
  RdmFixture fixture;
  EXPECT_EQ(fixture.part(false).nodeType, NodeTypeValue::Fixture);
  EXPECT_EQ(fixture.part(true).nodeType, std::nullopt);
}

TEST(RdmPart, SensorsInNumberOrder) {
  RdmFixture fixture;
  for (uint8_t number : {7, 0, 3}) {
    SensorDefinition sensor;
    sensor.presentValue = int16_t(number * 10);
    fixture.record.sensors.add(number, sensor);
  }
  fixture.record.sensorCount = 3;
  const ExtractedProtocolPart part = fixture.part();
  ASSERT_TRUE(part.sensors);
  std::vector<int32_t> ids;
  for (const model::Sensor& sensor : *part.sensors) ids.push_back(sensor.getId());
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 3, 7}));
  EXPECT_EQ(part.sensors->back().getRawCurrentValue(), 70);
  EXPECT_EQ(part.sensorCount, 3);
}

E137_2::Interface interfaceWith(uint8_t dhcp, uint8_t zeroconf) {
  E137_2::Interface interface;
  interface.hardwareType = 1;
  putText(interface.label, "eth0");
  interface.macAddress = {0x02, 0xab, 0x00, 0x00, 0x00, 0x01};
  interface.dhcp = dhcp;
  interface.zeroconfMode = zeroconf;
  interface.prefixLength = 24;
  interface.ipv4Address = 0x0A000014;   // 10.0.0.20
  interface.defaultRoute = 0x0A0000FE;  // 10.0.0.254
  return interface;
}

TEST(RdmPart, InterfaceIpConfig) {
  struct Row {
    uint8_t dhcp;
    uint8_t zeroconf;
    const char* ipConfig;  // empty: not set
  };
  const Row rows[] = {{1, 0, "dhcp"},     {1, 1, "dhcp"}, {0, 1, "static"}, {0, 0, "static"},
                      {2, 1, "zeroconf"}, {2, 0, ""},     {7, 2, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.dhcp) << "/" << int(row.zeroconf));
    RdmFixture fixture;
    fixture.record.interfaces.add(uint32_t(1), interfaceWith(row.dhcp, row.zeroconf));
    const ExtractedProtocolPart part = fixture.part();
    ASSERT_TRUE(part.networkInterfaces);
    EXPECT_EQ(part.networkInterfaces->front().getIpConfig(), row.ipConfig);
    EXPECT_EQ(part.ipConfig,
              *row.ipConfig ? std::optional<std::string>(row.ipConfig) : std::nullopt);
  }
}

TEST(RdmPart, InterfacesInIdOrderAndThePrimaryOneKeepsItsWholeId) {
  RdmFixture fixture;
  E137_2::Interface second = interfaceWith(0, 0);
  second.hardwareType = 6;
  putText(second.label, "wlan\x01x");
  second.macAddress = {};
  second.ipv4Address = 0;
  second.defaultRoute = 0;
  second.prefixLength = 0;
  fixture.record.interfaces.add(uint32_t(300), second);
  fixture.record.interfaces.add(uint32_t(256), interfaceWith(1, 0));
  const ExtractedProtocolPart part = fixture.part();
  ASSERT_TRUE(part.networkInterfaces);
  ASSERT_EQ(part.networkInterfaces->size(), 2u);
  const model::DeviceNetworkInterface& first = part.networkInterfaces->at(0);
  EXPECT_EQ(first.getInterfaceId(), 256);
  EXPECT_EQ(first.getInterfaceType(), "Ethernet");
  EXPECT_EQ(first.getLabel(), "eth0");
  EXPECT_EQ(first.getMacAddress(), "02:AB:00:00:00:01");
  EXPECT_EQ(first.getIpAddress(), "10.0.0.20");
  EXPECT_EQ(first.getSubnetMask(), "255.255.255.0");
  EXPECT_EQ(first.getGateway(), "10.0.0.254");
  const model::DeviceNetworkInterface& other = part.networkInterfaces->at(1);
  EXPECT_EQ(other.getInterfaceId(), 300);
  EXPECT_EQ(other.getInterfaceType(), "Unknown");
  EXPECT_EQ(other.getLabel(), "wlanx");
  EXPECT_EQ(other.getMacAddress(), "00:00:00:00:00:00") << "zeros included";
  EXPECT_FALSE(other.ipAddressIsSet() || other.gatewayIsSet() || other.subnetMaskIsSet());

  // The lowest id, 256, not its low byte 0: the device has no interface 0.
  EXPECT_EQ(part.primaryInterfaceId, 256u);
  EXPECT_EQ(part.ipAddress, "10.0.0.20");
  EXPECT_EQ(part.subnetMask, "255.255.255.0");
  EXPECT_EQ(part.defaultGateway, "10.0.0.254");
  EXPECT_EQ(part.macAddress, "02:AB:00:00:00:01");
  EXPECT_EQ(part.ipConfig, "dhcp");
}

TEST(RdmPart, APrimaryInterfaceWithoutAddressesLeavesThemAbsent) {
  RdmFixture fixture;
  E137_2::Interface bare = interfaceWith(2, 0);
  bare.macAddress = {};
  bare.ipv4Address = 0;
  bare.defaultRoute = 0;
  bare.prefixLength = 0;
  fixture.record.interfaces.add(uint32_t(1), bare);
  const ExtractedProtocolPart part = fixture.part();
  EXPECT_EQ(part.primaryInterfaceId, 1u);
  EXPECT_FALSE(part.ipAddress || part.subnetMask || part.defaultGateway || part.macAddress ||
               part.ipConfig);
}

}  // namespace
