// The Sig-Net bridge against a real device graph: nodes, merges with devices of other
// protocols, address moves, endpoint ports, observed senders, clears, and what the graph
// keeps once the bridge is gone.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SignetUnifiedDeviceBridge.h"
#include "UnifiedDeviceId.h"
#include "UnifiedDeviceManager.h"

namespace signet {
namespace {

using Protocol = UnifiedDevice::Protocol;

// The two TUIDs differ in the last byte alone, so a lookup that ignored it would mix the two nodes
// up.
constexpr Tuid kTuid = {0x53, 0x49, 0x00, 0x00, 0x00, 0x07};
constexpr Tuid kOtherTuid = {0x53, 0x49, 0x00, 0x00, 0x00, 0x08};

// Has no fields because the tests ask only whether a device carries an RDM record, not what is in
// it.
struct RdmRecord : util::DeviceInfoBase {};

// The defaults describe a new node reporting endpoint 0, which yields no port. Tests that need
// another kind have to spell out the label and universe before it. The fixed label, state and
// lastSeen of 42 are what the record checks look for.
DiscoveryUpdate nodeUpdate(const Tuid& tuid, uint32_t ip, uint16_t endpoint = 0,
                           std::string label = {}, uint16_t universe = 0,
                           DiscoveryUpdateKind kind = DiscoveryUpdateKind::New) {
  DiscoveryUpdate update;
  update.kind = kind;
  update.node.tuid = tuid;
  update.node.ipv4Address = ip;
  update.node.endpoint = endpoint;
  update.node.endpointLabel = std::move(label);
  update.node.endpointUniverse = universe;
  update.node.deviceLabel = "Node";
  update.node.state = NodeState::Online;
  update.node.lastSeen = 42;
  return update;
}

// Status defaults to Accepted, which matters where a node's own report removes working senders and
// leaves failed ones.
ObservedDevice observed(const Tuid& tuid, IPv4 ip, uint16_t endpoint = 0,
                        ObservedDeviceStatus status = ObservedDeviceStatus::Accepted) {
  ObservedDevice device;
  device.tuid = tuid;
  device.endpoint = endpoint;
  device.status = status;
  device.sourceAddress = ip;
  device.sourcePort = 5683;
  device.name = "Seen";
  device.lastSeen = 7;
  return device;
}

// Gives null for a null device, for a device without a SIGNET record and for a record of another
// type, so callers need just one null check.
const DeviceInfo* signetInfo(UnifiedDevice* device) {
  return device ? dynamic_cast<const DeviceInfo*>(device->getDeviceInfo(Protocol::SIGNET))
                : nullptr;
}

constexpr uint32_t kIp5 = 0x0A000005;  // 10.0.0.5
constexpr uint32_t kIp6 = 0x0A000006;

class SignetBridgeTest : public ::testing::Test {
 protected:
  SignetBridgeTest() { bridge->setUnifiedDeviceManager(&graph); }

  UnifiedDeviceManager graph;
  // Declared after the graph, so it is destroyed first and can still take its records out of a
  // living graph. The pointer lets a test end the bridge early with reset() and then inspect what
  // the graph keeps.
  std::unique_ptr<SignetUnifiedDeviceBridge> bridge = std::make_unique<SignetUnifiedDeviceBridge>();
};

TEST_F(SignetBridgeTest, NodeBecomesADeviceUnderTheRootWithItsRecord) {
  UnifiedDevice* device = bridge->updateNode(nodeUpdate(kTuid, kIp5));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->getParent(), graph.getRootDevice());
  EXPECT_EQ(graph.findByIp(IPv4(kIp5)), device);
  const DeviceInfo* info = signetInfo(device);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->node.deviceLabel, "Node");
  EXPECT_EQ(info->state, uint8_t(NodeState::Online));
  EXPECT_EQ(info->lastSeen, 42);
  // The update named endpoint 0, which stands for no port.
  EXPECT_EQ(device->getPortCount(), 0u);
  EXPECT_EQ(bridge->nodeUuid(kTuid), device->getId().getUuid());
  // A seen-without-change update does nothing.
  EXPECT_EQ(bridge->updateNode(nodeUpdate(kOtherTuid, kIp6, 0, {}, 0, DiscoveryUpdateKind::Seen)),
            nullptr);
  // The root is not counted, and the Seen update for an unknown TUID added no device.
  EXPECT_EQ(graph.deviceCount(), 1u);
}

TEST_F(SignetBridgeTest, NodeWithTheRdmUidOfAnotherProtocolsDeviceMergesIntoIt) {
  UnifiedDevice* own = bridge->updateNode(nodeUpdate(kTuid, kIp5));
  ASSERT_NE(own, nullptr);
  // Copied out before the merge, since the device behind own is gone from the graph afterwards and
  // the pointer must not be used.
  const Uuid ownUuid = own->getId().getUuid();
  // RDM (or Art-Net) reports the device whose UID is the node's TUID.
  RdmRecord rdm;
  // The RDM device has no address, so the UID alone can tie it to the node.
  const Uuid rdmUuid = UnifiedDeviceId::generateUuid();
  UnifiedDevice rdmDevice(UnifiedDeviceId(rdmUuid, IPv4(), rdmUidOfTuid(kTuid), zeroCid()));
  ASSERT_TRUE(rdmDevice.addDevice(Protocol::RDM, &rdm));
  ASSERT_TRUE(graph.addDevice(rdmDevice));

  // The next update finds the RDM device by UID and moves the node over to it. The RDM device's
  // UUID survives, the node's former device disappears, and the TUID now leads to the surviving
  // UUID.
  UnifiedDevice* merged =
      bridge->updateNode(nodeUpdate(kTuid, kIp5, 0, {}, 0, DiscoveryUpdateKind::Changed));
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->getId().getUuid(), rdmUuid);
  EXPECT_EQ(graph.findByUuid(ownUuid), nullptr);
  EXPECT_EQ(bridge->nodeUuid(kTuid), rdmUuid);
  EXPECT_TRUE(merged->hasProtocol(Protocol::RDM));
  EXPECT_NE(signetInfo(merged), nullptr);
  // The merged device started without an address, so this one was carried over from the node.
  EXPECT_EQ(graph.findByIp(IPv4(kIp5)), merged);
  EXPECT_EQ(graph.deviceCount(), 1u);
  // Ending the bridge takes away the SIGNET record alone; the device stays because RDM still holds
  // it.
  bridge.reset();
  EXPECT_EQ(graph.findByUuid(rdmUuid)->getDeviceInfo(Protocol::SIGNET), nullptr);
  EXPECT_TRUE(graph.findByUuid(rdmUuid)->hasProtocol(Protocol::RDM));
}

// An unset TUID and an unset UID must not count as a match, or unrelated devices would be joined.
// The two addresses differ as well, so the address cannot cause a merge either.
TEST_F(SignetBridgeTest, ZeroTuidIsNeverTakenForAnRdmUid) {
  RdmRecord rdm;
  UnifiedDevice zeroUid(
      UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(kIp6), RdmUid(), zeroCid()));
  ASSERT_TRUE(zeroUid.addDevice(Protocol::RDM, &rdm));
  ASSERT_TRUE(graph.addDevice(zeroUid));
  UnifiedDevice* device = bridge->updateNode(nodeUpdate(Tuid{}, kIp5));
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->hasProtocol(Protocol::RDM));
  EXPECT_EQ(graph.deviceCount(), 2u);
}

TEST_F(SignetBridgeTest, MovedNodeKeepsItsDeviceAndTheAddressIndexFollows) {
  UnifiedDevice* device = bridge->updateNode(nodeUpdate(kTuid, kIp5));
  ASSERT_NE(device, nullptr);
  // The same pointer comes back: the TUID identifies the node, and its address may change.
  EXPECT_EQ(bridge->updateNode(nodeUpdate(kTuid, kIp6, 0, {}, 0, DiscoveryUpdateKind::Changed)),
            device);
  EXPECT_EQ(device->getId().getIp(), IPv4(kIp6));
  EXPECT_EQ(graph.findByIp(IPv4(kIp6)), device);
  EXPECT_EQ(graph.findByIp(IPv4(kIp5)), nullptr);
  // An address of 0 never overwrites the device's.
  EXPECT_EQ(bridge->updateNode(nodeUpdate(kTuid, 0, 0, {}, 0, DiscoveryUpdateKind::Changed)),
            device);
  EXPECT_EQ(device->getId().getIp(), IPv4(kIp6));
  EXPECT_EQ(graph.findByIp(IPv4(kIp6)), device);
}

TEST_F(SignetBridgeTest, EndpointsBecomePorts) {
  struct Case {
    uint16_t endpoint;
    std::string label;
    uint16_t universe;
    std::string expectedName;  // empty: no port
  };
  // The rows run in order against one node. Endpoint 0 makes no port even with a label, an empty
  // label falls back to "Endpoint 12", and the last row renames that port and moves it from
  // universe 7 to 8. Ports 12 and 3 remain, hence the count of 2.
  const Case cases[] = {
      {0, "ignored", 5, ""},
      {12, "", 7, "Endpoint 12"},
      {3, "Truss left", 9, "Truss left"},
      {12, "Truss right", 8, "Truss right"},  // the same port refreshed
  };
  UnifiedDevice* device = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    device = bridge->updateNode(
        nodeUpdate(kTuid, kIp5, c.endpoint, c.label, c.universe, DiscoveryUpdateKind::Changed));
    ASSERT_NE(device, nullptr);
    if (c.expectedName.empty()) {
      EXPECT_EQ(device->getPort(c.endpoint), nullptr);
      continue;
    }
    UnifiedDevice::PortInformation* port = device->getPort(c.endpoint);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->getName(), c.expectedName);
    EXPECT_EQ(port->getUniverse(), c.universe);
    EXPECT_EQ(port->getProtocol(), Protocol::SIGNET);
    EXPECT_TRUE(port->isOutput());
  }
  // Earlier ports stay when the record names another endpoint.
  EXPECT_EQ(device->getPortCount(), 2u);
  EXPECT_EQ(graph.deviceCount(), 1u);
}

// An observed sender is keyed by TUID, endpoint and source address together. Sharing an address
// with a node does not make it that node, because several senders can sit behind one address.
TEST_F(SignetBridgeTest, ObservedSendersNeverMergeByAddress) {
  UnifiedDevice* node = bridge->updateNode(nodeUpdate(kTuid, kIp5));
  ASSERT_NE(node, nullptr);
  UnifiedDevice* seen = bridge->updateObservedDevice(observed(kOtherTuid, IPv4(kIp5)));
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen, node);
  // The source address is kept off the device's identity, so the address index goes on pointing at
  // the node.
  EXPECT_FALSE(seen->getId().hasIp());
  EXPECT_EQ(graph.findByIp(IPv4(kIp5)), node);
  // The same TUID and endpoint from another address is another sender.
  UnifiedDevice* second = bridge->updateObservedDevice(observed(kOtherTuid, IPv4(kIp6)));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, seen);
  EXPECT_EQ(bridge->observedEntryCount(), 2u);
  // A repeat refreshes the entry.
  ObservedDevice again = observed(kOtherTuid, IPv4(kIp5), 0, ObservedDeviceStatus::ScopeRejected);
  EXPECT_EQ(bridge->updateObservedDevice(again), seen);
  const DeviceInfo* info = signetInfo(seen);
  ASSERT_NE(info, nullptr);
  // The repeat replaced the status of the existing entry. A scope rejection clears scopeAccepted
  // but leaves authenticated set, as the two are reported separately.
  EXPECT_EQ(info->bridgeState, uint8_t(ObservedDeviceStatus::ScopeRejected));
  EXPECT_EQ(info->bridgeValue, kBridgeObserved | kBridgeObservedEntry);
  EXPECT_FALSE(info->node.scopeAccepted);
  EXPECT_TRUE(info->node.authenticated);
  EXPECT_FALSE(info->node.writeLocked);
  EXPECT_EQ(info->node.sourcePort, 5683);
  EXPECT_EQ(seen->getPortCount(), 0u);
  EXPECT_EQ(bridge->observedEntryCount(), 2u);
}

// Three entries are set up: kTuid accepted at one address, kTuid with failed authentication at
// another, and a second TUID. Removal for kTuid takes the accepted one; the failed one stays
// visible, since it may not come from the node at all.
TEST_F(SignetBridgeTest, ANodesOwnReportDropsOnlyItsWorkingObservedSenders) {
  ASSERT_NE(bridge->updateObservedDevice(observed(kTuid, IPv4(kIp5))), nullptr);
  ASSERT_NE(bridge->updateObservedDevice(
                observed(kTuid, IPv4(kIp6), 0, ObservedDeviceStatus::AuthenticationFailed)),
            nullptr);
  ASSERT_NE(bridge->updateObservedDevice(observed(kOtherTuid, IPv4(kIp6))), nullptr);
  EXPECT_EQ(bridge->removeObservedDevicesOfNode(kTuid), 1u);
  EXPECT_EQ(bridge->observedEntryCount(), 2u);
  EXPECT_EQ(graph.deviceCount(), 2u);
  EXPECT_TRUE(bridge->removeObservedDevice(observed(kOtherTuid, IPv4(kIp6))));
  // The first removal already took the entry, so a repeat reports false and changes nothing.
  EXPECT_FALSE(bridge->removeObservedDevice(observed(kOtherTuid, IPv4(kIp6))));
  EXPECT_EQ(graph.deviceCount(), 1u);
}

// Assignment needs a known node and a UID that is not zero, and it has to keep UIDs unique in the
// graph. Giving a node the UID it already has succeeds.
TEST_F(SignetBridgeTest, RdmUidAssignment) {
  UnifiedDevice* node = bridge->updateNode(nodeUpdate(kTuid, kIp5));
  ASSERT_NE(node, nullptr);
  const RdmUid uid(0x7a70, 0x11);
  EXPECT_FALSE(bridge->assignRdmUid(kOtherTuid, uid));
  EXPECT_FALSE(bridge->assignRdmUid(kTuid, RdmUid()));
  EXPECT_TRUE(bridge->assignRdmUid(kTuid, uid));
  EXPECT_EQ(graph.findByRdmUid(uid), node);
  EXPECT_TRUE(bridge->assignRdmUid(kTuid, uid));
  // A UID another device carries is refused and changes nothing.
  RdmRecord rdm;
  const RdmUid taken(0x7a70, 0x22);
  UnifiedDevice other(UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(), taken, zeroCid()));
  other.addDevice(Protocol::RDM, &rdm);
  ASSERT_TRUE(graph.addDevice(other));
  EXPECT_FALSE(bridge->assignRdmUid(kTuid, taken));
  // The refusal leaves the earlier UID in place instead of clearing it.
  EXPECT_EQ(node->getId().getRdmUid(), uid);
}

TEST_F(SignetBridgeTest, ClearKeepsTheNodesAndTheirUuids) {
  UnifiedDevice* node = bridge->updateNode(nodeUpdate(kTuid, kIp5, 1));
  ASSERT_NE(node, nullptr);
  // Saved by value, because graph.clear() ends the device that node points to.
  const Uuid uuid = node->getId().getUuid();
  ASSERT_NE(bridge->updateObservedDevice(observed(kOtherTuid, IPv4(kIp6))), nullptr);
  EXPECT_EQ(bridge->clearObservedDevices(), 1u);
  EXPECT_EQ(bridge->observedEntryCount(), 0u);
  EXPECT_EQ(graph.findByUuid(uuid), node);
  EXPECT_EQ(graph.deviceCount(), 1u);
  // The graph forgets everything; the node comes back under its old identity.
  graph.clear();
  // The bridge keeps its own link from TUID to UUID, so the rebuilt device gets the old UUID
  // although the graph was emptied. Port 1 returns because this update names endpoint 1 again.
  UnifiedDevice* back = bridge->updateNode(nodeUpdate(kTuid, kIp5, 1));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getId().getUuid(), uuid);
  EXPECT_NE(back->getPort(1), nullptr);
}

TEST_F(SignetBridgeTest, FullTablesTakeNothingMore) {
  for (size_t i = 0; i < SignetUnifiedDeviceBridge::kMaxNodeEntries; ++i) {
    // Spreading the index over bytes 4 and 5 gives each entry its own TUID beyond 256 nodes.
    // Address 0 keeps addresses out of the test.
    Tuid tuid = kTuid;
    tuid[4] = uint8_t(i >> 8);
    tuid[5] = uint8_t(i);
    bridge->updateNode(nodeUpdate(tuid, 0));
  }
  EXPECT_EQ(bridge->nodeEntryCount(), SignetUnifiedDeviceBridge::kMaxNodeEntries);
  Tuid extra = kTuid;
  // Byte 3 is 0 in the TUIDs added above, so this one cannot be a refresh of a stored node.
  extra[3] = 1;
  EXPECT_EQ(bridge->updateNode(nodeUpdate(extra, 0)), nullptr);
  EXPECT_EQ(bridge->nodeEntryCount(), SignetUnifiedDeviceBridge::kMaxNodeEntries);
  EXPECT_FALSE(bridge->nodeUuid(extra));
}

TEST_F(SignetBridgeTest, WithoutAGraphNothingHappens) {
  SignetUnifiedDeviceBridge lone;
  EXPECT_EQ(lone.updateNode(nodeUpdate(kTuid, kIp5)), nullptr);
  EXPECT_EQ(lone.updateObservedDevice(observed(kTuid, IPv4(kIp5))), nullptr);
  EXPECT_FALSE(lone.assignRdmUid(kTuid, RdmUid(1, 2)));
  EXPECT_EQ(lone.clearObservedDevices(), 0u);
  // An update without a graph must not leave an entry behind either.
  EXPECT_EQ(lone.nodeEntryCount(), 0u);
}

// Every SIGNET record still in the graph after the bridge is gone would be freed memory.
TEST_F(SignetBridgeTest, GoneBridgeLeavesNoRecordInTheGraph) {
  for (uint8_t i = 0; i < 5; ++i) {
    Tuid tuid = kTuid;
    tuid[5] = i;
    ASSERT_NE(bridge->updateNode(nodeUpdate(tuid, kIp5 + 10 + i, 1)), nullptr);
    tuid[0] = 0x60;
    ASSERT_NE(bridge->updateObservedDevice(observed(tuid, IPv4(kIp5 + 10 + i))), nullptr);
  }
  EXPECT_EQ(graph.deviceCount(), 10u);
  bridge.reset();
  // The five observed devices go with the bridge; the five node devices stay, without their SIGNET
  // records.
  EXPECT_EQ(graph.deviceCount(), 5u);
  size_t walked = 0;
  graph.forEachDevice([&](UnifiedDevice& device) {
    ++walked;
    EXPECT_FALSE(device.hasProtocol(Protocol::SIGNET));
    // A record has to be erased from the map, not left as a null entry that a walker would
    // dereference.
    for (const auto& [protocol, record] : device.getDeviceInfos()) EXPECT_NE(record, nullptr);
    EXPECT_NE(device.getPort(1), nullptr);
    return true;
  });
  // Proves that the walk ran; over an empty graph the checks in the callback would pass unnoticed.
  EXPECT_EQ(walked, 5u);
}

}  // namespace
}  // namespace signet
