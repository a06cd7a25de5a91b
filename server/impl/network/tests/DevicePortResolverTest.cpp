#include <gtest/gtest.h>

#include <optional>

#include "ArtNetDeviceInfo.h"
#include "CapturedLogLines.h"
#include "DevicePortResolver.h"
#include "ResolverWorld.h"
#include "StructuredLogRecords.h"
#include "UpdaterWorld.h"

using network_test::FakeNetworkManagers;
using network_test::ResolverWorld;
using network_test::uuidNumber;
using network_test::uuidText;
using Port = UIDevice::Port;

namespace {

Port raw(int32_t index, std::string protocol = "", std::optional<std::string> name = {},
         int32_t universe = 0, std::string target = "") {
  Port port;
  port.setIndex(index);
  port.setProtocol(std::move(protocol));
  if (name) port.setPortName(*name);
  port.setUniverse(universe);
  port.setTarget(std::move(target));
  return port;
}

// Chain answers the test sets, with the calls it was asked.
class RecordingChainResolver : public IRdmChainResolver {
 public:
  struct Call {
    std::vector<RdmUid> uids;
    IPv4 ip;
    uint16_t port;
    int32_t universe;
  };
  std::optional<std::string> buildChain(const std::vector<RdmUid>& uids, IPv4 ip, uint16_t port,
                                        int32_t universe) override {
    calls.push_back({uids, ip, port, universe});
    if (uids.empty()) return std::nullopt;
    return "head-" + std::to_string(port);
  }
  bool reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&,
                      const std::string&) override {
    return false;
  }
  void restoreFromState(const ChainMap&) override {}
  ChainMap universeMap() const override { return {}; }
  void clear() override {}
  std::vector<Call> calls;
};

struct PortWorld : ResolverWorld {
  FakeNetworkManagers managers;
  RecordingChainResolver recording;
  DevicePortResolver resolver{managers, registry, chains};
  DevicePortResolver recorded{managers, registry, recording};

  // A unified device at the address and its row, with these raw ports.
  std::shared_ptr<UIDevice> addNode(uint8_t n, IPv4 ip, std::vector<Port> rawPorts = {},
                                    std::string rowIp = "-") {
    managers.unified.addDevice(UnifiedDevice(UnifiedDeviceId(uuidNumber(n), ip, RdmUid(), {})));
    auto row = addRow(uuidText(n), "",
                      rowIp == "-" ? StringFunctions::ipv4ToString(ip) : std::move(rowIp));
    row->discoveredPorts = std::move(rawPorts);
    return row;
  }
};

std::vector<int32_t> indexes(const std::vector<Port>& ports) {
  std::vector<int32_t> found;
  for (const Port& port : ports) found.push_back(port.getIndex());
  return found;
}

TEST(DevicePortResolverTest, OnePortPerRawIndexInAscendingOrder) {
  PortWorld w;
  auto row = w.addNode(1, IPv4::fromOctets(10, 0, 0, 5),
                       {raw(3, "sACN"), raw(1, "ArtNet"), raw(3, "ArtNet"), raw(1, "RDM")});
  auto spread = w.addNode(2, IPv4::fromOctets(10, 0, 0, 6), {raw(5), raw(1), raw(2)});
  w.resolver.updateDevicesPorts();

  const auto ports = row->getPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(indexes(ports), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(ports[0].getProtocol(), "ArtNet");  // raw index 1
  EXPECT_EQ(ports[1].getProtocol(), "sACN");    // raw index 3
  for (const Port& port : ports) {
    EXPECT_EQ(port.getTotal(), 2);
    EXPECT_TRUE(port.getIsOutput());
  }
  EXPECT_EQ(indexes(spread->getPorts()), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(spread->getPorts().at(2).getTotal(), 3);
}

// Name, protocol and universe of one group of raw ports.
TEST(DevicePortResolverTest, GroupFieldsAreReconciled) {
  struct Case {
    const char* what;
    std::vector<Port> group;
    std::optional<std::string> name;
    std::string protocol;
    int32_t universe;
    std::optional<std::string> conflict;
  };
  const std::vector<Case> cases = {
      {"first name wins",
       {raw(4, "", "Out A", 1), raw(4, "", "Out A", 2), raw(4, "", "Out B", 3)},
       "Out A",
       "Unknown",
       1,
       "Out A, Out B"},
      {"no names", {raw(4, "ArtNet", {}, 6), raw(4, "", "", 7)}, {}, "ArtNet", -1, {}},
      {"named -1 before unnamed 5",
       {raw(4, "", "In", -1), raw(4, "", {}, 5)},
       "In",
       "Unknown",
       -1,
       {}},
      {"unnamed before named", {raw(4, "", {}, 5), raw(4, "", "In", 3)}, "In", "Unknown", 3, {}},
      {"known protocol over Unknown",
       {raw(4, "Unknown"), raw(4, "ArtNet"), raw(4, "sACN")},
       {},
       "ArtNet",
       -1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortWorld w;
    auto row = w.addNode(1, IPv4::fromOctets(10, 0, 0, 5), c.group);
    mx::test::CapturedLogLines log;
    w.resolver.updateDevicesPorts();
    ASSERT_EQ(row->getPorts().size(), 1u);
    const Port port = row->getPorts()[0];
    EXPECT_EQ(port.portNameIsSet(), c.name.has_value());
    if (c.name) {
      EXPECT_EQ(port.getPortName(), *c.name);
    }
    EXPECT_EQ(port.getProtocol(), c.protocol);
    EXPECT_EQ(port.getUniverse(), c.universe);
    auto conflicts = mx::test::structuredRecords(log, "Port has conflicting names");
    ASSERT_EQ(conflicts.size(), c.conflict ? 1u : 0u);
    if (c.conflict) {
      EXPECT_EQ(conflicts[0]["device_id"], uuidText(1));
      EXPECT_EQ(conflicts[0]["metadata"]["port"], "4");
      EXPECT_EQ(conflicts[0]["metadata"]["names"], *c.conflict);
    }
  }
}

TEST(DevicePortResolverTest, TargetIsTheHeadOfThePortsChain) {
  PortWorld w;
  w.addFixture(1);
  w.addFixture(2);
  w.addRow("no-uid");
  w.addRow("bad-uid", "zz:1");  // the parser throws on this one
  auto node = w.addNode(
      1, IPv4::fromOctets(10, 0, 0, 5),
      {raw(1, "ArtNet", "Out", 3, ResolverWorld::fixtureId(2)),
       raw(1, "RDM", {}, 0, ResolverWorld::fixtureId(1)), raw(2, "", {}, 0, ""),
       raw(2, "", {}, 0, "no-uid"), raw(2, "", {}, 0, "bad-uid"), raw(2, "", {}, 0, "absent")});
  mx::test::CapturedLogLines log;
  w.resolver.updateDevicesPorts();
  const auto ports = node->getPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].getTarget(), ResolverWorld::fixtureId(2));
  EXPECT_EQ(ports[1].getTarget(), "");
  EXPECT_EQ(w.chains.universeMap().at("10.0.0.5:0"),
            (std::vector<std::string>{ResolverWorld::uidText(2), ResolverWorld::uidText(1)}));
  EXPECT_EQ(w.row(ResolverWorld::fixtureId(1))->getDmxUniverse(), 3);
  // Rows without a UID are passed over quietly on every refresh.
  EXPECT_TRUE(log.linesWith("strToRdmUid: missing colon").empty());

  w.recorded.updateDevicesPorts();
  ASSERT_EQ(w.recording.calls.size(), 2u);
  EXPECT_EQ(w.recording.calls[0].uids,
            (std::vector<RdmUid>{ResolverWorld::uid(2), ResolverWorld::uid(1)}));
  EXPECT_EQ(w.recording.calls[0].ip, IPv4::fromOctets(10, 0, 0, 5));
  EXPECT_EQ(w.recording.calls[0].port, 0);
  EXPECT_EQ(w.recording.calls[0].universe, 3);
  EXPECT_TRUE(w.recording.calls[1].uids.empty());
  EXPECT_EQ(w.recording.calls[1].port, 1);
  EXPECT_EQ(w.recording.calls[1].universe, -1);
}

TEST(DevicePortResolverTest, RowWithoutDottedAddressGetsNoTargets) {
  for (const std::string address : {"", "10.0.0", "node.local"}) {
    SCOPED_TRACE(address);
    PortWorld w;
    w.addFixture(1);
    auto node = w.addNode(1, IPv4::fromOctets(10, 0, 0, 5),
                          {raw(1, "ArtNet", "Out", 0, ResolverWorld::fixtureId(1))}, address);
    auto next = w.addNode(2, IPv4::fromOctets(10, 0, 0, 6), {raw(1, "ArtNet")});
    w.recorded.updateDevicesPorts();
    ASSERT_EQ(node->getPorts().size(), 1u);
    EXPECT_EQ(node->getPorts()[0].getTarget(), "");
    EXPECT_EQ(node->getPorts()[0].getPortName(), "Out");
    EXPECT_EQ(next->getPorts().size(), 1u);  // the refresh went on
    ASSERT_EQ(w.recording.calls.size(), 1u);
    EXPECT_EQ(w.recording.calls[0].ip, IPv4::fromOctets(10, 0, 0, 6));
  }
}

TEST(DevicePortResolverTest, OnlyRowsOfIndexedDevicesAreRebuilt) {
  PortWorld w;
  // No address: not in the IPv4 index.
  w.managers.unified.addDevice(UnifiedDevice(UnifiedDeviceId(uuidNumber(7), {}, RdmUid(1, 2), {})));
  auto unaddressed = w.addRow(uuidText(7), "1:2");
  unaddressed->discoveredPorts = {raw(1)};
  unaddressed->setPorts({raw(9, "kept")});
  // In the index, without a row.
  w.managers.unified.addDevice(
      UnifiedDevice(UnifiedDeviceId(uuidNumber(8), IPv4::fromOctets(10, 0, 0, 8), RdmUid(), {})));
  auto node = w.addNode(1, IPv4::fromOctets(10, 0, 0, 5), {raw(1)});
  w.resolver.updateDevicesPorts();
  EXPECT_EQ(unaddressed->getPorts(), std::vector<Port>{raw(9, "kept")});
  EXPECT_EQ(node->getPorts().size(), 1u);
}

TEST(DevicePortResolverTest, DevicePortChangesAreLoggedByCountElseByTarget) {
  PortWorld w;
  w.addRow("t1");
  w.addRow("t2");
  auto node = w.addNode(1, IPv4::fromOctets(10, 0, 0, 5), {raw(1), raw(2)});
  // The recording resolver answers a head for every port with a UID behind it.
  w.addRow("f", "7a70:9");
  {
    mx::test::CapturedLogLines log;
    w.recorded.updateDevicesPorts();
    auto counts = mx::test::structuredRecords(log, "Device port count changed");
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0]["device_id"], uuidText(1));
    EXPECT_EQ(counts[0]["metadata"]["from"], "0");
    EXPECT_EQ(counts[0]["metadata"]["to"], "2");
  }
  {
    // Unchanged targets: nothing logged, yet the list is the fresh one.
    auto edited = node->getPorts();
    edited[0].setPortName("edited");
    node->setPorts(edited);
    mx::test::CapturedLogLines log;
    w.recorded.updateDevicesPorts();
    EXPECT_TRUE(log.linesWith("Device port").empty());
    EXPECT_FALSE(node->getPorts()[0].portNameIsSet());
  }
  {
    node->discoveredPorts = {raw(1), raw(2, "", {}, 0, "f")};
    mx::test::CapturedLogLines log;
    w.recorded.updateDevicesPorts();
    auto targets = mx::test::structuredRecords(log, "Device port target changed");
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0]["device_id"], uuidText(1));
    EXPECT_EQ(targets[0]["metadata"]["port"], "1");
    EXPECT_EQ(targets[0]["metadata"]["from"], "");
    EXPECT_EQ(targets[0]["metadata"]["to"], "head-1");
  }
  {
    node->discoveredPorts = {raw(1, "", {}, 0, "f")};
    mx::test::CapturedLogLines log;
    w.recorded.updateDevicesPorts();
    EXPECT_EQ(log.linesWith("Device port").size(), 1u);
    auto counts = mx::test::structuredRecords(log, "Device port count changed");
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0]["metadata"]["to"], "1");
  }
}

TEST(DevicePortResolverTest, ControllerGetsOnePortPerReachableDevice) {
  PortWorld w;
  // Added out of address order; the fourth is an external Art-Net controller.
  const std::vector<std::pair<uint8_t, uint8_t>> devices = {
      {1, 30}, {2, 10}, {3, 50}, {4, 20}, {5, 40}};
  ArtNetDeviceInfo controllerRecord;
  controllerRecord.style = artnet::STYLE_CONTROLLER;
  ArtNetDeviceInfo nodeRecord;
  nodeRecord.style = 0;
  for (auto [n, last] : devices) {
    w.managers.unified.addDevice(UnifiedDevice(
        UnifiedDeviceId(uuidNumber(n), IPv4::fromOctets(10, 0, 0, last), RdmUid(), {})));
    w.managers.unified.findByUuid(uuidNumber(n))
        ->addDevice(UnifiedDevice::Protocol::ARTNET, n == 4 ? &controllerRecord : &nodeRecord);
  }
  auto controller = std::make_shared<UIDevice>("controller");
  mx::test::CapturedLogLines log;
  w.resolver.updateControllerPorts(controller);

  const auto ports = controller->getPorts();
  ASSERT_EQ(ports.size(), 4u);
  const std::vector<std::string> order = {uuidText(2), uuidText(1), uuidText(5), uuidText(3)};
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].getIndex(), static_cast<int32_t>(i));
    EXPECT_EQ(ports[i].getTotal(), 4);
    EXPECT_TRUE(ports[i].getIsOutput());
    EXPECT_EQ(ports[i].getUniverse(), -1);
    EXPECT_EQ(ports[i].getTarget(), order[i]);
    EXPECT_EQ(ports[i].getProtocol(), "");
    EXPECT_FALSE(ports[i].portNameIsSet());
  }
  auto counts = mx::test::structuredRecords(log, "Controller port count changed");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_FALSE(counts[0].contains("device_id"));
  EXPECT_EQ(counts[0]["metadata"]["to"], "4");
  EXPECT_GE(w.managers.ticksTaken.load(), 1);

  // The device at .20 becomes a node: positions 1 to 3 now target other devices.
  controllerRecord.style = 0;
  log.take();
  w.resolver.updateControllerPorts(controller);
  EXPECT_EQ(mx::test::structuredRecords(log, "Controller port count changed").size(), 1u);
  w.managers.unified.withLock([&] {
    w.managers.unified.removeDevice(nullptr, w.managers.unified.findByUuid(uuidNumber(1)));
    w.managers.unified.addDevice(UnifiedDevice(
        UnifiedDeviceId(uuidNumber(6), IPv4::fromOctets(10, 0, 0, 30), RdmUid(), {})));
  });
  log.take();
  w.resolver.updateControllerPorts(controller);
  auto targets = mx::test::structuredRecords(log, "Controller port target changed");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0]["metadata"]["port"], "2");
  EXPECT_EQ(targets[0]["metadata"]["from"], uuidText(1));
  EXPECT_EQ(targets[0]["metadata"]["to"], uuidText(6));
}

TEST(DevicePortResolverTest, MissingControllerRowIsLogged) {
  PortWorld w;
  mx::test::CapturedLogLines log;
  w.resolver.updateControllerPorts(nullptr);
  EXPECT_EQ(mx::test::structuredRecords(log, "Controller not present, cannot update ports").size(),
            1u);
  EXPECT_EQ(w.managers.ticksTaken.load(), 0);
}

}  // namespace
