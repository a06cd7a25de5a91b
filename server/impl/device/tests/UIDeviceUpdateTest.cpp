// Applying an extracted device to its row: one table per group of fields, over hand-built
// records, with a fake ARP step, links of our own and the in-memory sensor history.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "E120Texts.h"
#include "FakeSensorHistoryRepository.h"
#include "MacAddressResolver.h"
#include "OVBasicNetworkLink.h"
#include "OVNetworkLinkManagerInterface.h"
#include "SensorHistoryRecorder.h"
#include "StringFunctions.h"
#include "TimeText.h"
#include "UIDeviceFactory.h"

namespace {

namespace model = org::openapitools::server::model;
using nlohmann::json;
using UIDeviceFactory::Services;
using UIDeviceFactory::updateUIDevice;

constexpr int64_t kUpdateNowUs = 1'893'456'000'000'000;  // 2030-01-01T00:00:00Z

IPv4 ip(const char* text) { return StringFunctions::parseIpv4(text); }

// Links of our own, not the process's.
class TestLinks : public OVNetworkLinkManagerInterface {
 public:
  void add(const char* address, const char* mask, bool enabled = true) {
    links_.push_back(std::make_unique<OVBasicNetworkLink>(ip(address), ip(mask)));
    if (enabled) enabled_.push_back(links_.back().get());
  }
  LinkList getNetworkLinks() override { return getAllLinks(); }
  LinkList getAllLinks() override {
    LinkList all;
    for (auto& link : links_) all.push_back(link.get());
    return all;
  }
  LinkList getEnabledLinks() override {
    LinkList out = enabled_;
    out.push_back(nullptr);  // entries may be empty
    return out;
  }
  bool setLinkEnabled(const OVNetworkLinkInterface*, bool) override { return false; }
  bool isLinkEnabled(const OVNetworkLinkInterface*) override { return true; }
  void updateNetworkLinks() override {}

 private:
  std::vector<std::unique_ptr<OVBasicNetworkLink>> links_;
  LinkList enabled_;
};

class Apply : public ::testing::Test {
 protected:
  Apply() {
    resolver.setResolveFunction([this](const std::string& address) -> std::optional<std::string> {
      std::lock_guard<std::mutex> guard(arpMutex);
      asked.push_back(address);
      const auto found = arpTable.find(address);
      if (found == arpTable.end()) return std::nullopt;
      return found->second;
    });
    services.macResolver = &resolver;
    services.linkManager = nullptr;
    services.wallClock = [] {
      return std::chrono::system_clock::time_point(std::chrono::microseconds(kUpdateNowUs));
    };
  }

  std::shared_ptr<UIDevice> rowAfter(const ExtractedDevice& extracted,
                                     std::shared_ptr<UIDevice> row = nullptr) {
    if (!row) row = std::make_shared<UIDevice>("dev-1");
    updateUIDevice(row, extracted, services);
    return row;
  }
  std::vector<std::string> arpAsked() {
    std::lock_guard<std::mutex> guard(arpMutex);
    return asked;
  }

  std::mutex arpMutex;
  std::map<std::string, std::string> arpTable;
  std::vector<std::string> asked;
  MacAddressResolver resolver;
  Services services;
};

ExtractedTolvexPart tolvexPart() {
  ExtractedTolvexPart part;
  part.firmwareVersion = "1.4.2";
  part.status = "connected";
  part.httpPort = 80;
  return part;
}

json settingsJson(const std::string& name, const std::string& type = "TOLVEX Vask") {
  return json{{"deviceName", name}, {"deviceType", type}};
}

TEST_F(Apply, DeviceNameCandidates) {
  const struct {
    const char* what;
    std::optional<json> tolvexSettings;
    std::optional<std::string> rdmLabel;
    std::optional<std::string> signetName;
    std::optional<std::string> longName;
    std::string before;
    const char* name;
    const char* longNameAfter;
  } rows[] = {
      {"a blank long name is written but not taken", std::nullopt, "Fixture 1", std::nullopt, "   ",
       "", "Fixture 1", "   "},
      {"a blank long name alone leaves the name", std::nullopt, std::nullopt, std::nullopt, "   ",
       "Old", "Old", "   "},
      {"settings name over RDM label", settingsJson("Stage Left"), "Fixture 1", "Sig", "Node", "",
       "Stage Left", "Node"},
      {"a blank settings name is passed over", settingsJson(" \t"), "Fixture 1", std::nullopt,
       std::nullopt, "", "Fixture 1", ""},
      {"unreadable settings are passed over", json{{"deviceName", 5}}, std::nullopt, "Sig",
       std::nullopt, "", "Sig", ""},
      {"Sig-Net name before the long name", std::nullopt, "\r\n", "Sig", "Node", "", "Sig", "Node"},
      {"the long name last", std::nullopt, "", std::nullopt, "Node", "", "Node", "Node"},
      {"nothing usable keeps the name", std::nullopt, std::nullopt, std::nullopt, "", "Old", "Old",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ExtractedDevice extracted;
    if (row.tolvexSettings) {
      extracted.tolvex = tolvexPart();
      extracted.tolvex->settings = *row.tolvexSettings;
    }
    extracted.rdm.rdmDeviceLabel = row.rdmLabel;
    extracted.signet.deviceName = row.signetName;
    extracted.artNet.artnetLongName = row.longName;
    auto device = std::make_shared<UIDevice>("dev-1");
    device->setDeviceName(row.before);
    rowAfter(extracted, device);
    EXPECT_EQ(device->getDeviceName(), row.name);
    EXPECT_EQ(device->getArtnetLongName(), row.longNameAfter);
  }
}

TEST_F(Apply, ManufacturerAndModel) {
  const struct {
    const char* what;
    std::optional<std::string> artNet, rdm, llrp, signet;
    const char* manufacturer;
  } makers[] = {
      {"Art-Net first", "A", "R", "L", "S", "A"},
      {"then RDM", "", "R", "L", "S", "R"},
      {"then LLRP", std::nullopt, std::nullopt, "L", "S", "L"},
      {"then Sig-Net", std::nullopt, "", "", "S", "S"},
      {"none keeps the label", std::nullopt, std::nullopt, std::nullopt, "", "Kept"},
  };
  for (const auto& row : makers) {
    SCOPED_TRACE(row.what);
    ExtractedDevice extracted;
    extracted.artNet.manufacturerLabel = row.artNet;
    extracted.rdm.manufacturerLabel = row.rdm;
    extracted.llrp.manufacturerLabel = row.llrp;
    extracted.signet.manufacturerLabel = row.signet;
    auto device = std::make_shared<UIDevice>("dev-1");
    device->setManufacturerLabel("Kept");
    EXPECT_EQ(rowAfter(extracted, device)->getManufacturerLabel(), row.manufacturer);
  }
  const struct {
    const char* what;
    std::optional<std::string> rdm, artNet, signet;
    const char* model;
  } models[] = {
      {"RDM first", "R", "A", "S", "R"},
      {"then Art-Net", "", "A", "S", "A"},
      {"then Sig-Net", std::nullopt, std::nullopt, "S", "S"},
      {"none keeps the model", std::nullopt, "", std::nullopt, "Kept"},
  };
  for (const auto& row : models) {
    SCOPED_TRACE(row.what);
    ExtractedDevice extracted;
    extracted.rdm.modelDescription = row.rdm;
    extracted.artNet.modelDescription = row.artNet;
    extracted.signet.modelDescription = row.signet;
    auto device = std::make_shared<UIDevice>("dev-1");
    device->setModelDescription("Kept");
    EXPECT_EQ(rowAfter(extracted, device)->getModelDescription(), row.model);
  }
}

TEST_F(Apply, IpFields) {
  const struct {
    const char* what;
    std::optional<json> tolvexIp;
    std::string ipText;
    const char* ipAddress;
    const char* mask;
    const char* gateway;
    const char* ipConfig;
  } rows[] = {
      {"the Tolvex configuration wins",
       json{{"ipAddress", "10.0.0.9"},
            {"subnetMask", "255.0.0.0"},
            {"gateway", "10.0.0.1"},
            {"isDhcp", false}},
       "10.0.0.7", "10.0.0.9", "255.0.0.0", "10.0.0.1", "static"},
      {"DHCP with an empty address falls back on the identity",
       json{{"ipAddress", ""}, {"subnetMask", ""}, {"gateway", ""}, {"isDhcp", true}}, "10.0.0.7",
       "10.0.0.7", "255.255.255.0", "10.0.0.254", "dhcp"},
      {"an unreadable configuration counts as absent", json{{"ipAddress", 7}}, "", "10.0.0.5",
       "255.255.255.0", "10.0.0.254", "static"},
      {"without Tolvex, the identity before the parts", std::nullopt, "10.0.0.7", "10.0.0.7",
       "255.255.255.0", "10.0.0.254", "static"},
      {"without identity, the parts", std::nullopt, "", "10.0.0.5", "255.255.255.0", "10.0.0.254",
       "static"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ExtractedDevice extracted;
    if (row.tolvexIp) {
      extracted.tolvex = tolvexPart();
      extracted.tolvex->ipConfig = *row.tolvexIp;
    }
    extracted.ipText = row.ipText;
    extracted.artNet.ipAddress = "10.0.0.5";
    extracted.artNet.subnetMask = "255.255.255.0";
    extracted.artNet.defaultGateway = "10.0.0.254";
    extracted.artNet.ipConfig = "static";
    extracted.rdm.ipAddress = "10.0.0.6";
    extracted.rdm.subnetMask = "255.255.0.0";
    extracted.rdm.ipConfig = "dhcp";
    const auto device = rowAfter(extracted);
    EXPECT_EQ(device->getIpAddress(), row.ipAddress);
    EXPECT_EQ(device->getSubnetMask(), row.mask);
    EXPECT_EQ(device->getDefaultGateway(), row.gateway);
    EXPECT_EQ(device->getIpConfig(), row.ipConfig);
  }
  // Later parts step in where earlier ones say nothing; with no source the values stay.
  ExtractedDevice rdmOnly;
  rdmOnly.rdm.ipAddress = "10.0.0.6";
  rdmOnly.rdm.subnetMask = "255.255.0.0";
  rdmOnly.rdm.ipConfig = "dhcp";
  auto device = rowAfter(rdmOnly);
  EXPECT_EQ(device->getIpAddress(), "10.0.0.6");
  EXPECT_EQ(device->getSubnetMask(), "255.255.0.0");
  EXPECT_EQ(device->getIpConfig(), "dhcp");
  EXPECT_FALSE(device->defaultGatewayIsSet());
  rowAfter(ExtractedDevice(), device);
  EXPECT_EQ(device->getIpAddress(), "10.0.0.6");
  EXPECT_EQ(device->getIpConfig(), "dhcp");
  ExtractedDevice signetOnly;
  signetOnly.signet.ipAddress = "10.0.0.8";
  EXPECT_EQ(rowAfter(signetOnly)->getIpAddress(), "10.0.0.8");
}

TEST_F(Apply, MacStages) {
  arpTable["10.0.0.20"] = "02:00:00:00:00:20";
  const struct {
    const char* what;
    std::string before;
    std::optional<std::string> artNet, rdm, tolvex;
    const char* after;
  } rows[] = {
      {"a valid MAC is kept", "0A:1B:2C:3D:4E:5F", "02:00:00:00:00:01", std::nullopt, std::nullopt,
       "0A:1B:2C:3D:4E:5F"},
      {"Art-Net first", "", "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03",
       "02:00:00:00:00:01"},
      {"then RDM", "00:00:00:00:00:00", "", "02:00:00:00:00:02", "02:00:00:00:00:03",
       "02:00:00:00:00:02"},
      {"then Tolvex", "junk", std::nullopt, std::nullopt, "02:00:00:00:00:03", "02:00:00:00:00:03"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ExtractedDevice extracted;
    extracted.artNet.macAddress = row.artNet;
    extracted.rdm.macAddress = row.rdm;
    if (row.tolvex) {
      extracted.tolvex = tolvexPart();
      extracted.tolvex->macAddress = row.tolvex;
    }
    auto device = std::make_shared<UIDevice>("dev-1");
    device->setMacAddress(row.before);
    EXPECT_EQ(rowAfter(extracted, device)->getMacAddress(), row.after);
  }
  EXPECT_TRUE(arpAsked().empty());

  // No source has one: the resolver is asked for the device's address, the row shows none
  // until the answer is there, and a later refresh takes it.
  ExtractedDevice silent;
  silent.ipText = "10.0.0.20";
  auto device = rowAfter(silent);
  EXPECT_EQ(device->getMacAddress(), "");
  ASSERT_TRUE(resolver.waitUntilIdle(std::chrono::seconds(5)));
  EXPECT_EQ(arpAsked(), std::vector<std::string>{"10.0.0.20"});
  rowAfter(silent, device);
  EXPECT_EQ(device->getMacAddress(), "02:00:00:00:00:20");

  // A reported text that is not a MAC is not kept either.
  ExtractedDevice wrong;
  wrong.ipText = "10.0.0.21";
  wrong.artNet.macAddress = "not a mac";
  EXPECT_EQ(rowAfter(wrong)->getMacAddress(), "");
}

TEST_F(Apply, DhcpCapable) {
  const struct {
    std::optional<bool> llrp, artNet;
    bool before, after;
  } rows[] = {
      {true, false, false, true},
      {false, true, true, false},
      {std::nullopt, true, false, true},
      {std::nullopt, std::nullopt, true, true},
  };
  for (const auto& row : rows) {
    ExtractedDevice extracted;
    extracted.llrp.dhcpCapable = row.llrp;
    extracted.artNet.dhcpCapable = row.artNet;
    auto device = std::make_shared<UIDevice>("dev-1");
    device->setDhcpCapable(row.before);
    EXPECT_EQ(rowAfter(extracted, device)->getDhcpCapable(), row.after);
  }
}

TEST_F(Apply, WrongSubnetAgainstTheLinkHeardOn) {
  OVBasicNetworkLink other(ip("10.0.0.2"), ip("255.255.255.0"));
  OVBasicNetworkLink same(ip("10.0.1.2"), ip("255.255.255.0"));
  OVBasicNetworkLink wider(ip("10.0.1.2"), ip("255.255.0.0"));
  OVBasicNetworkLink unaddressed(IPv4(), ip("255.255.255.0"));
  const struct {
    const char* what;
    OVNetworkLinkInterface* link;
    const char* mask;
    bool hasParent;
    uint32_t address;
    bool wrong;
  } rows[] = {
      {"another subnet", &other, "255.255.255.0", false, ip("10.0.1.5").value(), true},
      {"the link's subnet", &same, "255.255.255.0", false, ip("10.0.1.5").value(), false},
      {"masks differ", &wider, "255.255.255.0", false, ip("10.0.1.5").value(), true},
      {"a link without address", &unaddressed, "255.255.255.0", false, ip("10.0.1.5").value(),
       true},
      {"a device with a parent", &other, "255.255.255.0", true, ip("10.0.1.5").value(), false},
      {"an empty mask", &other, "", false, ip("10.0.1.5").value(), false},
      {"an unparsable mask", &other, "255.255", false, ip("10.0.1.5").value(), false},
      {"mask 0.0.0.0", &other, "0.0.0.0", false, ip("10.0.1.5").value(), false},
      {"no address", &other, "255.255.255.0", false, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ExtractedDevice extracted;
    extracted.link = row.link;
    extracted.hasParent = row.hasParent;
    extracted.ipv4 = row.address;
    extracted.artNet.subnetMask = row.mask;
    auto device = std::make_shared<UIDevice>("dev-1");
    device->setWrongSubnet(!row.wrong);  // computed every time
    EXPECT_EQ(rowAfter(extracted, device)->getWrongSubnet(), row.wrong);
  }
}

TEST_F(Apply, WrongSubnetAgainstTheManagersLinks) {
  const struct {
    const char* what;
    std::vector<std::tuple<const char*, const char*, bool>> links;
    bool noManager;
    bool wrong;
  } rows[] = {
      {"no link manager", {}, true, false},
      {"no links", {}, false, true},
      {"only another subnet", {{"10.0.0.2", "255.255.255.0", true}}, false, true},
      {"one link on the subnet",
       {{"10.0.0.2", "255.255.255.0", true}, {"10.0.1.2", "255.255.255.0", true}},
       false,
       false},
      {"the matching link is disabled", {{"10.0.1.2", "255.255.255.0", false}}, false, true},
      {"masks differ", {{"10.0.1.2", "255.255.0.0", true}}, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TestLinks links;
    for (const auto& [address, mask, enabled] : row.links) links.add(address, mask, enabled);
    services.linkManager = row.noManager ? nullptr : &links;
    ExtractedDevice extracted;
    extracted.ipv4 = ip("10.0.1.5").value();
    extracted.rdm.subnetMask = "255.255.255.0";
    EXPECT_EQ(rowAfter(extracted)->getWrongSubnet(), row.wrong);
  }
}

TEST_F(Apply, NodeTypeAndDmxAddress) {
  const std::string switchText(productCategoryName(0x0801));
  const struct {
    const char* what;
    std::optional<std::string> category;
    std::optional<NodeTypeValue> artNet, rdm, signet;
    NodeTypeValue type;
  } rows[] = {
      {"a network switch category wins", switchText, NodeTypeValue::Node, NodeTypeValue::Fixture,
       std::nullopt, NodeTypeValue::Switch},
      {"Art-Net first", std::string("Fixture"), NodeTypeValue::Node, NodeTypeValue::Fixture,
       NodeTypeValue::Node, NodeTypeValue::Node},
      {"then RDM", std::nullopt, std::nullopt, NodeTypeValue::Fixture, NodeTypeValue::Node,
       NodeTypeValue::Fixture},
      {"then Sig-Net", std::nullopt, std::nullopt, std::nullopt, NodeTypeValue::Node,
       NodeTypeValue::Node},
      {"else unknown", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       NodeTypeValue::Unknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ExtractedDevice extracted;
    extracted.rdm.productCategory = row.category;
    extracted.artNet.nodeType = row.artNet;
    extracted.rdm.nodeType = row.rdm;
    extracted.signet.nodeType = row.signet;
    EXPECT_EQ(rowAfter(extracted)->getNodeType().getValue(), row.type);
  }
  // A switch category kept from an earlier refresh still makes a switch.
  auto device = std::make_shared<UIDevice>("dev-1");
  device->setProductCategory(switchText);
  ExtractedDevice node;
  node.artNet.nodeType = NodeTypeValue::Node;
  EXPECT_EQ(rowAfter(node, device)->getNodeType().getValue(), NodeTypeValue::Switch);

  const struct {
    std::optional<uint16_t> address;
    bool limited;
    std::optional<int32_t> after;
  } addresses[] = {{17, false, 17}, {17, true, std::nullopt}, {std::nullopt, false, std::nullopt}};
  for (const auto& row : addresses) {
    ExtractedDevice extracted;
    extracted.rdm.dmxAddress = row.address;
    extracted.limitedRdm = row.limited;
    auto withAddress = std::make_shared<UIDevice>("dev-1");
    withAddress->setDmxAddress(5);
    rowAfter(extracted, withAddress);
    EXPECT_EQ(withAddress->dmxAddressIsSet(), row.after.has_value());
    if (row.after) {
      EXPECT_EQ(withAddress->getDmxAddress(), *row.after);
    }
    EXPECT_EQ(withAddress->getLimitedRdm(), row.limited);
  }
}

model::Sensor sensor(int32_t id, double value, int32_t raw) {
  model::Sensor out;
  out.setId(id);
  out.setCurrentValue(value);
  out.setRawCurrentValue(raw);
  return out;
}

TEST_F(Apply, SensorsAreOfferedToTheRecorderInListOrder) {
  device_test::FakeSensorHistoryRepository store;
  SensorHistoryRecorder recorder(store, 0, [] { return std::string("rig-a"); });
  ExtractedDevice extracted;
  extracted.rdm.sensors = std::vector<model::Sensor>{sensor(3, 21.5, 215), sensor(1, 12.0, 120)};
  auto device = std::make_shared<UIDevice>("dev-1");
  // No recorder installed: nothing is recorded, the row still shows the sensors.
  rowAfter(extracted, device);
  EXPECT_EQ(device->getSensors().size(), 2u);

  SensorHistoryRecorder::setInstance(&recorder);
  rowAfter(extracted, device);
  rowAfter(extracted, device);  // the second sight stores (debounce 0)
  SensorHistoryRecorder::setInstance(nullptr);
  const auto offered = store.offered();
  ASSERT_EQ(offered.size(), 2u);
  const int64_t nowMs = kUpdateNowUs / 1000;
  EXPECT_EQ(offered[0].row.sensorId, 3);
  EXPECT_EQ(offered[0].row.deviceId, "dev-1");
  EXPECT_EQ(offered[0].row.ts, nowMs);
  EXPECT_EQ(offered[0].row.value, 21.5);
  EXPECT_EQ(offered[0].row.rawValue, 215);
  EXPECT_EQ(offered[1].row.sensorId, 1);

  // Sensors no longer reported are unset, and no longer written.
  rowAfter(ExtractedDevice(), device);
  EXPECT_FALSE(device->sensorsIsSet());
  json written;
  to_json(written, static_cast<const model::Device&>(*device));
  EXPECT_FALSE(written.contains("sensors"));
}

TEST_F(Apply, TolvexBlocksAndTheFamilyFlag) {
  ExtractedDevice extracted;
  extracted.tolvex = tolvexPart();
  extracted.tolvex->apiBasePath = "/web-api";
  extracted.tolvex->identifying = true;
  extracted.tolvex->settings = settingsJson("Stage Left");
  extracted.tolvex->dmxPorts = json::array({json{{"label", "A"}, {"universe", 1}}});
  extracted.tolvex->cueStatus = json{{"runningCueName", "Intro"}};
  auto device = rowAfter(extracted);
  EXPECT_TRUE(device->getIsTolvex());
  EXPECT_TRUE(device->getIdentifying());
  ASSERT_TRUE(device->hasTolvexSummary);
  EXPECT_EQ(device->tolvexSummary.getFirmwareVersion(), "1.4.2");
  EXPECT_EQ(device->tolvexSummary.getApiBasePath(), "/web-api");
  EXPECT_EQ(device->tolvexSummary.getStatus(), "connected");
  EXPECT_EQ(device->tolvexSummary.getHttpPort(), 80);
  EXPECT_FALSE(device->tolvexSummary.webVersionIsSet());
  EXPECT_FALSE(device->tolvexSummary.latestFirmwareVersionIsSet());
  ASSERT_TRUE(device->tolvexInfoIsSet());
  const model::TolvexInfo info = device->getTolvexInfo();
  EXPECT_EQ(info.getSettings().getDeviceName(), "Stage Left");
  ASSERT_EQ(info.getDmxPorts().size(), 1u);
  EXPECT_EQ(info.getDmxPorts()[0].getLabel(), "A");
  EXPECT_EQ(info.getCueStatus().getRunningCueName(), "Intro");
  EXPECT_FALSE(info.dmxInputsIsSet());
  EXPECT_FALSE(info.cuesIsSet());

  // A Tolvex part without pages still sets an (empty) block.
  ExtractedDevice bare;
  bare.tolvex = ExtractedTolvexPart();
  auto bareRow = rowAfter(bare);
  EXPECT_TRUE(bareRow->tolvexInfoIsSet());
  EXPECT_EQ(bareRow->getTolvexInfo(), model::TolvexInfo());
  EXPECT_TRUE(bareRow->hasTolvexSummary);

  // The part lost: the blocks go, the flag follows the labels.
  const struct {
    const char* what;
    std::optional<std::string> rdmMaker, artNetMaker, llrpMaker;
    std::string rowMaker;
    std::optional<std::string> rdmModel, artNetModel;
    std::string rowModel;
    bool isTolvex;
  } rows[] = {
      {"no labels", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, "",
       false},
      {"an RDM maker", "Havrel Lighting Inc.", std::nullopt, std::nullopt, "", std::nullopt,
       std::nullopt, "", true},
      {"\"Havrel\" alone", std::nullopt, "Havrel", std::nullopt, "", std::nullopt, std::nullopt, "",
       false},
      {"an LLRP maker", std::nullopt, std::nullopt, "tolvex gmbh", "", std::nullopt, std::nullopt,
       "", true},
      {"the row's maker", std::nullopt, std::nullopt, std::nullopt, "TOLVEX", std::nullopt,
       std::nullopt, "", true},
      {"an Art-Net model", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt,
       "Tolvex Vask", "", true},
      {"the row's model", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt,
       "mini tolvex", true},
      {"a model naming the maker only", std::nullopt, std::nullopt, std::nullopt, "",
       "Havrel Lighting", std::nullopt, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto lost = rowAfter(extracted);
    lost->setManufacturerLabel(row.rowMaker);
    lost->setModelDescription(row.rowModel);
    ExtractedDevice without;
    without.rdm.manufacturerLabel = row.rdmMaker;
    without.artNet.manufacturerLabel = row.artNetMaker;
    without.llrp.manufacturerLabel = row.llrpMaker;
    without.rdm.modelDescription = row.rdmModel;
    without.artNet.modelDescription = row.artNetModel;
    rowAfter(without, lost);
    EXPECT_FALSE(lost->tolvexInfoIsSet());
    EXPECT_FALSE(lost->hasTolvexSummary);
    EXPECT_EQ(lost->tolvexSummary, model::TolvexSummary());
    EXPECT_EQ(lost->getIsTolvex(), row.isTolvex);
    EXPECT_FALSE(lost->getIdentifying());
  }
}

TEST_F(Apply, APageThatDoesNotReadIsLeftOutOfTheBlock) {
  ExtractedDevice extracted;
  extracted.tolvex = tolvexPart();
  extracted.tolvex->settings = json{{"deviceName", 5}};
  extracted.tolvex->ipConfig = json{{"ipAddress", 7}};
  extracted.tolvex->cues = json::object();
  extracted.tolvex->cueStatus = json{{"runningCueName", "Intro"}};
  auto device = rowAfter(extracted);
  ASSERT_TRUE(device->tolvexInfoIsSet());
  const model::TolvexInfo info = device->getTolvexInfo();
  EXPECT_FALSE(info.settingsIsSet());
  EXPECT_FALSE(info.ipConfigIsSet());
  EXPECT_FALSE(info.cuesIsSet());
  EXPECT_EQ(info.getCueStatus().getRunningCueName(), "Intro");
  EXPECT_TRUE(device->hasTolvexSummary);
}

// The RDM hour and count parameters are unsigned 32-bit: the top of their range reaches the
// record and its JSON as the same positive number.
TEST_F(Apply, RdmCountersKeepTheirWholeUnsignedRange) {
  for (const uint32_t value : {1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(value);
    ExtractedDevice counters;
    counters.rdm.deviceHours = value;
    counters.rdm.lampHours = value;
    counters.rdm.lampStrikes = value;
    counters.rdm.devicePowerCycles = value;
    const auto device = rowAfter(counters);
    EXPECT_EQ(device->getDeviceHours(), int64_t(value));
    EXPECT_EQ(device->getLampHours(), int64_t(value));
    EXPECT_EQ(device->getLampStrikes(), int64_t(value));
    EXPECT_EQ(device->getDevicePowerCycles(), int64_t(value));
    nlohmann::json j;
    to_json(j, static_cast<const model::Device&>(*device));
    for (const char* key : {"deviceHours", "lampHours", "lampStrikes", "devicePowerCycles"})
      EXPECT_EQ(j.at(key).dump(), std::to_string(value)) << key;
  }
}

TEST_F(Apply, UnreportedFieldsKeepTheirValuesAndTheReadOnlyRuleComesLast) {
  ExtractedDevice full;
  full.rdm.rdmUid = "7ff0:12c";
  full.rdm.modelId = "0x0102";
  full.rdm.softwareLabel = "v2.1";
  full.rdm.dmxPersonalityIndex = 3;
  full.rdm.dmxPersonalityLabel = "16 bit";
  full.rdm.dmxPersonalityCount = 4;
  full.rdm.dmxFootprint = 16;
  full.rdm.subDeviceCount = 2;
  full.rdm.sensorCount = 1;
  full.rdm.bootSoftwareVersion = "boot 1";
  full.rdm.factoryDefaults = true;
  full.rdm.productDetails = std::vector<std::string>{"LED"};
  full.rdm.availableLanguages = std::vector<std::string>{"en"};
  full.rdm.deviceHours = 100;
  full.rdm.lampHours = 50;
  full.rdm.lampStrikes = 7;
  full.rdm.lampState = 1;
  full.rdm.lampOnMode = 2;
  full.rdm.devicePowerCycles = 9;
  full.rdm.primaryInterfaceId = 300;
  full.rdm.modelDescription = "Corvantis";
  full.signet.dmxUniverse = 12;
  full.ports = {model::Port()};
  full.problematic = true;
  full.problemReason = "conflict";
  full.connectionStatus = "connected";
  auto device = rowAfter(full);
  EXPECT_TRUE(device->getReadOnly());
  EXPECT_EQ(device->getDmxPersonalityIndex(), 3.0);
  EXPECT_EQ(device->getPrimaryInterfaceId(), 300);
  EXPECT_EQ(device->discoveredPorts.size(), 1u);
  EXPECT_TRUE(device->problematic);

  // Nothing reported: everything stays but what is computed every time.
  ExtractedDevice empty;
  empty.connectionStatus = "disconnected";
  const UIDevice before = *device;
  rowAfter(empty, device);
  UIDevice expected = before;
  expected.setConnectionStatus("disconnected");
  expected.setLimitedRdm(false);
  expected.setProtocols({});
  expected.problematic = false;
  expected.problemReason = "";
  expected.discoveredPorts = {};
  expected.setNodeType(model::NodeType(NodeTypeValue::Unknown));
  expected.setMacAddress("");
  EXPECT_EQ(*device, expected);
  EXPECT_TRUE(device->getReadOnly());

  // Sig-Net steps in where RDM is silent.
  ExtractedDevice signetOnly;
  signetOnly.signet.modelId = "S1";
  signetOnly.signet.softwareLabel = "s2";
  signetOnly.signet.productDetails = std::vector<std::string>{"Sig-Net node"};
  signetOnly.rdm.productDetails = std::vector<std::string>{};
  rowAfter(signetOnly, device);
  EXPECT_EQ(device->getModelId(), "S1");
  EXPECT_EQ(device->getSoftwareLabel(), "s2");
  EXPECT_EQ(device->getProductDetails(), std::vector<std::string>{"Sig-Net node"});

  // The Tolvex settings' device type is the model text the rule reads first.
  ExtractedDevice tolvexModel;
  tolvexModel.tolvex = tolvexPart();
  tolvexModel.tolvex->settings = settingsJson("Rack", "CORVANTIS");
  EXPECT_TRUE(rowAfter(tolvexModel)->getReadOnly());
  tolvexModel.tolvex->settings = settingsJson("Rack", "Vask");
  EXPECT_FALSE(rowAfter(tolvexModel)->getReadOnly());
}

}  // namespace
