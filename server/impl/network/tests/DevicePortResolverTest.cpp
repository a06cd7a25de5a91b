#include <gtest/gtest.h>

#include "ArtNetDeviceInfo.h"
#include "CapturedLogLines.h"
#include "DevicePortResolver.h"
#include "RdmChainResolver.h"
#include "StructuredLogRecords.h"
#include "UpdaterWorld.h"

namespace {

using namespace network_test;
using Port = DevicePortResolver::Port;

Port raw(int32_t index, const char* protocol, const char* name, int32_t universe,
         const char* target = "") {
  Port port;
  port.setIndex(index);
  port.setProtocol(protocol);
  if (name != nullptr) port.setPortName(name);
  port.setUniverse(universe);
  port.setTarget(target);
  return port;
}

struct PortWorld : UpdaterWorld {
  RdmChainResolver chains{registry, logger};
  DevicePortResolver resolver{managers, registry, chains};
  std::vector<std::unique_ptr<ArtNetDeviceInfo>> records;

  // A unified device at 10.0.0.<n> with an Art-Net record of the style.
  UnifiedDevice* node(uint8_t n, std::optional<uint8_t> style) {
    UnifiedDevice* device = add(n, nullptr, 0, RdmUid(), IPv4::fromOctets(10, 0, 0, n));
    if (style) {
      records.push_back(std::make_unique<ArtNetDeviceInfo>());
      records.back()->style = *style;
      device->addDevice(UnifiedDevice::Protocol::ARTNET, records.back().get());
    }
    return device;
  }
  std::shared_ptr<UIDevice> rowFor(uint8_t n, const char* ip, std::vector<Port> discovered) {
    auto row = std::make_shared<UIDevice>(uuidText(n));
    row->setIpAddress(ip);
    row->discoveredPorts = std::move(discovered);
    registry.addDevice(row);
    return row;
  }
  std::shared_ptr<UIDevice> fixture(const std::string& id, const char* uid) {
    auto row = std::make_shared<UIDevice>(id);
    row->setRdmUid(uid);
    registry.addDevice(row);
    return row;
  }
};

TEST(DevicePortResolverTest, GroupsRawPortsByIndexWithReconciledNameProtocolAndUniverse) {
  PortWorld w;
  mx::test::CapturedLogLines log;
  auto row = w.rowFor(1, "10.0.0.1", {});
  const auto ports = w.resolver.buildDevicePorts(
      "dev", *row,
      {raw(3, "Unknown", "Out A", 2), raw(1, "Unknown", "In", -1), raw(3, "ArtNet", "Out A", 4),
       raw(1, "", nullptr, 5), raw(3, "sACN", "Out B", 6), raw(1, "Unknown", "", 7)});
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].getIndex(), 0);
  EXPECT_EQ(ports[0].getTotal(), 2);
  EXPECT_EQ(ports[0].getPortName(), "In");
  EXPECT_EQ(ports[0].getProtocol(), "Unknown");
  EXPECT_EQ(ports[0].getUniverse(), -1);  // the named raw port's, not the later unnamed one's
  EXPECT_EQ(ports[1].getIndex(), 1);
  EXPECT_EQ(ports[1].getPortName(), "Out A");
  EXPECT_EQ(ports[1].getProtocol(), "ArtNet");
  EXPECT_EQ(ports[1].getUniverse(), 2);
  EXPECT_TRUE(ports[1].getIsOutput());

  const auto conflicts = mx::test::structuredRecords(log, "Port has conflicting names");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["metadata"]["names"], "Out A, Out B");
  EXPECT_EQ(conflicts[0]["metadata"]["port"], "3");
  EXPECT_EQ(conflicts[0]["device_id"], "dev");

  const auto unnamed = w.resolver.buildDevicePorts("dev", *row, {raw(5, "", nullptr, 1)});
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_FALSE(unnamed[0].portNameIsSet());
  EXPECT_EQ(unnamed[0].getProtocol(), "Unknown");
}

TEST(DevicePortResolverTest, ControllerRowGetsOnePortPerDeviceByAddressLeavingOutControllers) {
  PortWorld w;
  w.node(9, uint8_t(0));
  w.node(3, std::nullopt);
  w.node(7, artnet::STYLE_CONTROLLER);
  w.node(5, uint8_t(0));
  w.node(4, std::nullopt);
  w.add(20, nullptr, 0);  // no address: not indexed
  auto controller = UIDeviceFactory::createControllerDevice("controller");
  mx::test::CapturedLogLines log;
  w.resolver.updateControllerPorts(controller);
  const auto& ports = controller->getPorts();
  ASSERT_EQ(ports.size(), 4u);
  const std::vector<std::string> expected = {uuidText(3), uuidText(4), uuidText(5), uuidText(9)};
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].getIndex(), int32_t(i));
    EXPECT_EQ(ports[i].getTotal(), 4);
    EXPECT_EQ(ports[i].getUniverse(), -1);
    EXPECT_EQ(ports[i].getTarget(), expected[i]);
  }
  const auto counted = mx::test::structuredRecords(log, "Controller port count changed");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0]["metadata"]["to"], "4");

  w.resolver.updateControllerPorts(controller);
  EXPECT_EQ(mx::test::structuredRecords(log).size(), 1u);
  w.resolver.updateControllerPorts(nullptr);
  EXPECT_EQ(mx::test::structuredRecords(log, "Controller not present, cannot update ports").size(),
            1u);
}

TEST(DevicePortResolverTest, DevicePortsTargetTheirChainAndLogOnlyChangedCountsOrTargets) {
  PortWorld w;
  w.node(1, uint8_t(0));
  w.node(2, uint8_t(0));
  w.fixture("fx-a", "7a70:1");
  w.fixture("fx-b", "7a70:2");
  auto node = w.rowFor(1, "10.0.0.1",
                       {raw(1, "ArtNet", "A", 0, "fx-a"), raw(1, "RDM", nullptr, 0, "fx-b"),
                        raw(2, "ArtNet", "B", 1, "nobody")});
  // Cleared by a disconnect: no address to key a chain on, and the refresh goes on.
  auto away = w.rowFor(2, "", {raw(1, "ArtNet", "A", 0, "fx-a")});
  mx::test::CapturedLogLines log;
  w.resolver.updateDevicesPorts();
  ASSERT_EQ(node->getPorts().size(), 2u);
  EXPECT_EQ(node->getPorts()[0].getTarget(), "fx-a");
  EXPECT_EQ(node->getPorts()[1].getTarget(), "");
  EXPECT_EQ(w.chains.universeMap().at("10.0.0.1:0"),
            (std::vector<std::string>{"7a70:1", "7a70:2"}));
  EXPECT_EQ(away->getPorts().size(), 1u);
  EXPECT_EQ(away->getPorts()[0].getTarget(), "");
  EXPECT_EQ(mx::test::structuredRecords(log, "Device port count changed").size(), 2u);

  // Same targets: nothing logged, yet a fresh list replaces the ports.
  log.take();
  node->setPorts(std::vector<Port>(2));
  w.resolver.updateDevicesPorts();
  auto changed = mx::test::structuredRecords(log, "Device port target changed");
  ASSERT_EQ(changed.size(), 1u);  // the list set above had an empty first target
  EXPECT_EQ(changed[0]["metadata"]["to"], "fx-a");
  log.take();
  w.resolver.updateDevicesPorts();
  EXPECT_TRUE(mx::test::structuredRecords(log).empty());
  EXPECT_EQ(node->getPorts()[1].getPortName(), "B");

  // A lost port: the count change only.
  node->discoveredPorts.pop_back();
  w.resolver.updateDevicesPorts();
  EXPECT_EQ(mx::test::structuredRecords(log, "Device port count changed").size(), 1u);
  EXPECT_TRUE(mx::test::structuredRecords(log, "Device port target changed").empty());
}

}  // namespace
