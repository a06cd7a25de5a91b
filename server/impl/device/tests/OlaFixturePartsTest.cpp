// The datagrams kept from olad (fixtures/ola-artnet-rdm-answers.pcap), fed through the Art-Net
// dispatcher and the RDM engine: the parts of the records they give. The expected values are
// those tshark decodes from the file (the peer test compares the two field by field).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OlaFixtureReplay.h"
#include "ProtocolParts.h"

namespace {

namespace model = org::openapitools::server::model;

class OlaFixtureParts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(replay.feed(device_test::olaFixturePath()), 33u); }
  device_test::OlaFixtureReplay replay;
};

TEST_F(OlaFixtureParts, TheArtNetNode) {
  const UnifiedDevice* node = replay.nodeDevice();
  ASSERT_NE(node, nullptr);
  ExtractedProtocolPart expected;
  expected.artnetLongName = "OLA - ArtNet node";
  expected.manufacturerLabel = "Open Lighting";  // ESTA 0x7a70
  expected.modelDescription = "LLA Live";        // OEM 0x0431
  expected.ipAddress = "10.96.0.2";
  expected.ipConfig = "static";  // Status2 0x08
  expected.dhcpCapable = false;
  expected.macAddress = "CE:EB:0E:82:88:A3";
  expected.nodeType = NodeTypeValue::Node;  // Style 0; Status1 0xd2: normal indicators
  EXPECT_EQ(UIDeviceFactory::fillArtNetDevice(*node), expected);
}

TEST_F(OlaFixtureParts, TheResponders) {
  struct Row {
    const char* uid;
    const char* label;
    const char* modelId;
    const char* category;
    uint16_t footprint;
    uint8_t personality;
    uint16_t personalities;
    std::optional<uint16_t> dmxAddress;
    uint16_t subDevices;
    uint8_t sensors;
    std::vector<int32_t> interfaces;
  };
  const Row rows[] = {
      {"7a70:ffffff00", "Dummy RDM Device", "1", "Other", 5, 2, 4, 1, 0, 3, {2}},
      {"7a70:ffffff01", "Dummy Dimmer", "4", "Dimmer", 0, 1, 1, std::nullopt, 4, 0, {}},
      {"7a70:ffffff02", "Dummy Moving Light", "5", "Moving Yoke Fixture", 17, 1, 4, 1, 0, 0, {}},
      {"7a70:ffffff03", "Dummy Adv Dimmer", "8", "Dimmer", 12, 1, 1, 1, 0, 0, {}},
      {"7a70:ffffff04", "Sensor Device", "7", "Test", 0, 1, 1, std::nullopt, 0, 6, {}},
      {"7a70:ffffff05", "Network Device", "9", "Test", 0, 1, 1, std::nullopt, 0, 0, {1, 2}},
  };
  const std::vector<const UnifiedDevice*> devices = replay.responderDevices();
  ASSERT_EQ(devices.size(), std::size(rows));
  for (size_t i = 0; i < devices.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.uid);
    const ExtractedProtocolPart part = UIDeviceFactory::fillRdmDevice(*devices[i]);
    EXPECT_EQ(part.rdmUid, row.uid);
    EXPECT_EQ(part.rdmDeviceLabel, row.label);
    EXPECT_EQ(part.modelId, row.modelId);
    EXPECT_EQ(part.manufacturerLabel, "Open Lighting");
    EXPECT_EQ(part.productCategory, row.category);
    EXPECT_EQ(part.dmxFootprint, row.footprint);
    EXPECT_EQ(part.dmxPersonalityIndex, row.personality);
    EXPECT_EQ(part.dmxPersonalityCount, row.personalities);
    EXPECT_EQ(part.dmxAddress, row.dmxAddress) << "65535 means no footprint";
    EXPECT_EQ(part.subDeviceCount, row.subDevices);
    EXPECT_EQ(part.sensorCount, row.sensors);
    EXPECT_EQ(part.sensors ? part.sensors->size() : 0u, row.sensors);
    EXPECT_EQ(part.nodeType, NodeTypeValue::Fixture);
    std::vector<int32_t> interfaces;
    for (const auto& interface :
         part.networkInterfaces.value_or(std::vector<model::DeviceNetworkInterface>{})) {
      interfaces.push_back(interface.getInterfaceId());
      EXPECT_EQ(interface.getInterfaceType(), "Ethernet");
    }
    EXPECT_EQ(interfaces, row.interfaces);
    EXPECT_EQ(part.primaryInterfaceId,
              row.interfaces.empty() ? std::nullopt
                                     : std::optional<uint32_t>(uint32_t(row.interfaces.front())));
  }
}

TEST_F(OlaFixtureParts, TheSensorDevicesSensors) {
  struct Row {
    int32_t id;
    const char* description;
    const char* typeLabel;
    const char* unitLabel;
    const char* prefixLabel;
    const char* displayUnit;
    double current;
    int32_t raw;
    double normalMin;
    double normalMax;
    double lowest;
    double highest;
    const char* status;
  };
  constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {0, "Fake Temperature", "Temperature", "Celsius", "None", "C", 86, 86, 10, 20, 7, 86,
       "warning"},
      {1, "Fake Voltage", "Voltage", "Volts DC", "Deci", "dV", 11.1, 111, 11.9, 12.5, 11.1, 12.3,
       "warning"},
      {2, "Fake Beta Particle Counter", "Items", "None", "Kilo", "", 97000, 97, 0, 1000, 50000,
       97000, "warning"},
      // Its normal maximum is the undefined 32767: left out, not 327.67.
      {3, "Load Average 1 minute", "Other", "None", "Centi", "", 17.68, 1768, 0, kUndefined, 17.68,
       17.68, "normal"},
  };
  const std::vector<const UnifiedDevice*> devices = replay.responderDevices();
  ASSERT_EQ(devices.size(), 6u);
  const ExtractedProtocolPart part = UIDeviceFactory::fillRdmDevice(*devices[4]);
  ASSERT_TRUE(part.sensors);
  ASSERT_EQ(part.sensors->size(), 6u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    const model::Sensor& sensor = part.sensors->at(size_t(row.id));
    EXPECT_EQ(sensor.getId(), row.id);
    EXPECT_EQ(sensor.getDescription(), row.description);
    EXPECT_EQ(sensor.getTypeLabel(), row.typeLabel);
    EXPECT_EQ(sensor.getUnitLabel(), row.unitLabel);
    EXPECT_EQ(sensor.getPrefixLabel(), row.prefixLabel);
    EXPECT_EQ(sensor.getDisplayUnit(), row.displayUnit);
    EXPECT_DOUBLE_EQ(sensor.getCurrentValue(), row.current);
    EXPECT_EQ(sensor.getRawCurrentValue(), row.raw);
    EXPECT_DOUBLE_EQ(sensor.getNormalMin(), row.normalMin);
    if (std::isnan(row.normalMax)) {
      EXPECT_FALSE(sensor.normalMaxIsSet());
    } else {
      EXPECT_DOUBLE_EQ(sensor.getNormalMax(), row.normalMax);
    }
    EXPECT_DOUBLE_EQ(sensor.getLowestDetectedValue(), row.lowest);
    EXPECT_DOUBLE_EQ(sensor.getHighestDetectedValue(), row.highest);
    EXPECT_DOUBLE_EQ(sensor.getRecordedValue(), 0.0);
    EXPECT_EQ(sensor.getStatus(), row.status);
  }
}

}  // namespace
