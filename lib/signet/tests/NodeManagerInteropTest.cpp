// The node role against the manager role of this build: what the manager builds, the node
// accepts and answers, and the manager's intake believes the answers (polls, queries, SETs,
// RDM commands, table pages, the lost notice and the beacon of a wiped node).

#include <gtest/gtest.h>

#include "Manager.h"
#include "NodeReceiver.h"
#include "NodeTestSupport.h"

namespace signet {
namespace {

using namespace signet::test;

struct Pair {
  IntakeFixture manager;
  std::unique_ptr<NodeReceiver> node;
  std::vector<RdmUidBytes> table;

  Pair() {
    node = std::make_unique<NodeReceiver>(testNodeConfig(), testRootData(), testEndpointData());
    NodeReceiver::Hooks& h = node->hooks();
    h.configuration = [](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) {
      return true;
    };
    h.rdmHandler = [](ByteView, uint16_t) { return rdmFrame(2); };
    h.tableProvider = [this](uint16_t, bool) { return table; };
    h.wipe = [] { return true; };
  }

  // The request through the node, every reply back into the manager.
  std::vector<std::optional<DiscoveryUpdate>> exchange(const std::optional<BuiltPacket>& request) {
    EXPECT_TRUE(request);
    std::vector<std::optional<DiscoveryUpdate>> updates;
    if (!request) return updates;
    std::optional<Delivered> delivered = deliver(request->datagram);
    EXPECT_TRUE(delivered);
    const NodeQueryHandlingResult result =
        node->handleNodeRequest(delivered->context(), managerLocalKey(), citizenKey(),
                                delivered->topic.address->endpoint, kManagerAddress);
    EXPECT_TRUE(result.valid);
    if (result.firstReply) updates.push_back(manager.feed(result.firstReply->datagram));
    for (const BuiltPacket& reply : result.furtherReplies)
      updates.push_back(manager.feed(reply.datagram));
    return updates;
  }
  bool noRejections() const {
    for (const ObservedDevice& d : manager.observed)
      if (d.status != ObservedDeviceStatus::Accepted) return false;
    return true;
  }
};

TEST(NodeManagerInterop, PollRepliesDescribeTheNode) {
  Pair p;
  const std::optional<BuiltPacket> poll =
      p.manager.manager->buildMessage(managerGlobalKey(), "local", kPollAllEndpoints, 3, 0x11);
  ASSERT_TRUE(poll);
  const std::vector<NodePollHandlingResult> results = p.node->handlePollPackets(
      poll->datagram, managerGlobalKey(), citizenKey(), kManagerAddress, IPv4(), true);
  ASSERT_EQ(results.size(), 2u);
  const std::optional<DiscoveryUpdate> root = p.manager.feed(results[0].packet.datagram);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, DiscoveryUpdateKind::New);
  EXPECT_EQ(root->node.deviceLabel, "Bar");
  EXPECT_EQ(root->node.modelDescription, "Test node");
  EXPECT_EQ(root->node.roles, 0x04u);
  EXPECT_EQ(root->node.changeCount, 3);
  EXPECT_EQ(root->node.supportedTids, p.node->supportedTlvTypes());
  EXPECT_EQ(root->node.securityEvents.size(), 8u);
  EXPECT_TRUE(p.manager.feed(results[1].packet.datagram));
  EXPECT_TRUE(p.noRejections());
  EXPECT_EQ(p.manager.manager->findNode(kTestNodeTuid)->endpointLabel, "Out");
}

TEST(NodeManagerInterop, QueriesSetsRdmAndTablesComeBack) {
  Pair p;
  Manager& manager = *p.manager.manager;
  const uint16_t types[] = {0x0605, 0x0609};
  std::vector<std::optional<DiscoveryUpdate>> updates =
      p.exchange(manager.buildQuery(managerLocalKey(), "local", kTestNodeTuid, 0, types, 0x21));
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_TRUE(updates[0]);
  EXPECT_EQ(updates[0]->node.deviceLabel, "Bar");

  const OVSignetSetTlv set[] = {{0x0605, textValue("Renamed")}};
  updates =
      p.exchange(manager.buildSet(managerLocalKey(), "local", kTestNodeTuid, 0, set, false, 0x22));
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(p.manager.statusNodes.size(), 1u);
  EXPECT_EQ(p.manager.statusNodes[0].first.changeCount, 4);
  EXPECT_EQ(p.manager.statusNodes[0].second, 0x22);
  EXPECT_EQ(manager.findNode(kTestNodeTuid)->deviceLabel, "Renamed");

  p.exchange(
      manager.buildRdmCommand(managerLocalKey(), "local", kTestNodeTuid, 1, rdmCommand(), 0x23));
  ASSERT_EQ(p.manager.responses.size(), 1u);
  EXPECT_EQ(p.manager.responses[0].frames, std::vector<std::vector<uint8_t>>{rdmFrame(2)});
  EXPECT_EQ(p.manager.responses[0].freeEntries, 2);

  for (uint32_t i = 0; i < 201; ++i)
    p.table.push_back({0x7F, 0xF0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
  TestRequest tableRequest;
  tableRequest.endpoint = 1;
  tableRequest.tlvs = {{0x0303, {1}}};
  tableRequest.session = 1;
  tableRequest.sequence = manager.config().sequenceNumber;
  manager.nextSequence();
  std::optional<BuiltPacket> built = BuiltPacket{};
  built->datagram = requestDatagram(tableRequest);
  p.exchange(built);
  ASSERT_EQ(p.manager.tods.size(), 1u);
  EXPECT_EQ(p.manager.tods[0].uids, p.table);
  EXPECT_TRUE(p.noRejections());
}

TEST(NodeManagerInterop, LostNoticeAndBeaconOfAWipedNode) {
  Pair p;
  const std::optional<BuiltPacket> poll =
      p.manager.manager->buildMessage(managerGlobalKey(), "local", 0, 1, 0x31);
  const std::vector<NodePollHandlingResult> results = p.node->handlePollPackets(
      poll->datagram, managerGlobalKey(), citizenKey(), kManagerAddress, IPv4(), true);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(p.manager.feed(results[0].packet.datagram));
  const std::optional<BuiltPacket> lost = p.node->buildLostNotice(0x32, citizenKey());
  ASSERT_TRUE(lost);
  const std::optional<DiscoveryUpdate> gone = p.manager.feed(lost->datagram);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, DiscoveryUpdateKind::Removed);

  NodeReceiver::PresenceRequest beacon;
  beacon.text = "Fresh";
  beacon.flags = 0x04;
  NodeConfig fresh = testNodeConfig(kSecurityModeOffboarded);
  fresh.tuid = tuidPlus(kTestNodeTuid, 1);  // the manager ignores beacons of nodes it knows
  NodeReceiver wiped(fresh);
  const std::optional<BuiltPacket> packet = wiped.buildPresence(beacon, citizenKey());
  ASSERT_TRUE(packet);
  p.manager.feed(packet->datagram);
  ASSERT_FALSE(p.manager.observed.empty());
  EXPECT_EQ(p.manager.observed.back().status, ObservedDeviceStatus::Accepted);
  EXPECT_EQ(p.manager.observed.back().name, "Fresh");
}

TEST(NodeManagerInterop, AnnouncementIsANodeSummary) {
  Pair p;
  NodeReceiver::AnnounceRequest request;
  request.scope = "local";
  request.sessionId = 1;
  request.sequenceNumber = 50;
  request.revision = 3;
  request.messageId = 0x41;
  const std::optional<BuiltPacket> announce = p.node->buildAnnounce(request, citizenKey());
  ASSERT_TRUE(announce);
  EXPECT_EQ(tidsOf(announce->datagram),
            (std::vector<uint16_t>{0x0002, 0x0603, 0x0609, 0x0602, 0x0606}));
  const std::optional<DiscoveryUpdate> update = p.manager.feed(announce->datagram);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->node.protocolVersion, 1);
  EXPECT_EQ(update->node.dataEndpointCount, 1);
}

}  // namespace
}  // namespace signet
