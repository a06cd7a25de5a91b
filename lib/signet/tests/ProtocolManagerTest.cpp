// The Sig-Net protocol manager on a fake socket layer and clock with a real device graph:
// modes, settings and the counters carried over a restart, usable key sets, the open key set,
// the shared 5683 socket, follow-up queries, expiry, clears, and the graph after it is gone.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "Dispatcher.h"
#include "ManagerServiceTestSupport.h"
#include "ManagerTestSupport.h"
#include "OVSocketManager.h"
#include "ProtocolManager.h"
#include "ProtocolManagerTestSupport.h"
#include "UnifiedDeviceManager.h"

namespace signet {
namespace {

using namespace signet::test;
using Protocol = UnifiedDevice::Protocol;

TEST(ProtocolManagerTest, ModesAndWhatTheyStop) {
  ManagerBench bench;
  EXPECT_EQ(bench.manager->protocolIndex(), 6);
  EXPECT_EQ(bench.manager->name(), "SigNet");
  bench.manager->tick();
  ASSERT_NE(bench.socket(), nullptr);
  EXPECT_TRUE(bench.manager->socketOwned());
  // The same mode again changes nothing.
  bench.manager->setMode(ProtocolMode::Active);
  EXPECT_NE(bench.manager->service(), nullptr);

  bench.nodeSays(summaryMessage());
  ASSERT_NE(bench.nodeDevice(), nullptr);
  bench.manager->setMode(ProtocolMode::Passive);
  const size_t sent = bench.socket()->sent.size();
  bench.clock.advanceMillis(10'000);
  bench.manager->tick();
  EXPECT_EQ(bench.socket()->sent.size(), sent);
  // Nodes still expire while the service exists.
  bench.manager->removeTimeoutedDevices(bench.clock.now);
  const auto* info =
      dynamic_cast<const DeviceInfo*>(bench.nodeDevice()->getDeviceInfo(Protocol::SIGNET));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->node.state, NodeState::Lost);

  fakes::FakeUdpSocket* first = bench.socket();
  bench.manager->setMode(ProtocolMode::Disabled);
  EXPECT_EQ(bench.manager->service(), nullptr);
  EXPECT_EQ(bench.manager->dispatcher(), nullptr);
  EXPECT_EQ(bench.sockets.findSocket(kSignetPort), nullptr);
  EXPECT_TRUE(bench.factory.wasDestroyed(first));
  bench.manager->tick();
  EXPECT_EQ(bench.factory.created.size(), 1u);
  bench.manager->setMode(ProtocolMode::Active);
  bench.manager->tick();
  ASSERT_EQ(bench.factory.created.size(), 2u);
  EXPECT_NE(bench.manager->service(), nullptr);
  EXPECT_GT(countKind(sentMessages(*bench.socket()), TopicKind::Poll), 0u);
}

TEST(ProtocolManagerTest, RestartsCarryTheCountersOverUnlessTheTuidChanges) {
  ManagerBench bench;
  ManagerConfig config = managerConfig();
  config.sessionId = 7;
  config.sequenceNumber = 100;
  bench.manager->setConfiguration(config);
  bench.manager->tick();
  ASSERT_NE(bench.manager->service(), nullptr);
  const ManagerConfig before = bench.manager->service()->intake().config();
  EXPECT_EQ(before.sessionId, 7u);
  EXPECT_GT(before.sequenceNumber, 100u);

  bench.manager->setScopes({"local", "north"});
  EXPECT_EQ(bench.manager->service(), nullptr);
  bench.manager->tick();
  const ManagerConfig afterScopes = bench.manager->service()->intake().config();
  EXPECT_EQ(afterScopes.sessionId, 7u);
  EXPECT_GT(afterScopes.sequenceNumber, before.sequenceNumber);

  bench.manager->setKeySets(studioKeys());
  bench.manager->tick();
  const ManagerConfig afterKeys = bench.manager->service()->intake().config();
  EXPECT_GT(afterKeys.sequenceNumber, afterScopes.sequenceNumber);

  // The same TUID with an older session keeps the running counters.
  config.sessionId = 3;
  config.sequenceNumber = 1;
  bench.manager->setConfiguration(config);
  EXPECT_EQ(bench.manager->configuration().sessionId, 7u);
  EXPECT_GE(bench.manager->configuration().sequenceNumber, afterKeys.sequenceNumber);
  bench.manager->tick();
  // A new TUID starts from the configuration's own counters.
  config.tuid = kRivalTuid;
  bench.manager->setConfiguration(config);
  EXPECT_EQ(bench.manager->configuration().sessionId, 3u);
  EXPECT_EQ(bench.manager->configuration().sequenceNumber, 1u);
}

TEST(ProtocolManagerTest, ScopesAreRebuiltFromValidDistinctTexts) {
  struct Case {
    std::vector<std::string> given;
    std::string defaultScope;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"bad scope", std::string(33, 'x'), ""}, "main", {"main"}},
      {{"bad scope"}, "", {"local"}},
      {{"north", "north", "south", "bad/scope"}, "main", {"north", "south"}},
  };
  for (const Case& c : cases) {
    ManagerBench bench(false);
    ManagerConfig config = managerConfig();
    config.defaultScope = c.defaultScope;
    bench.manager->setConfiguration(config);
    bench.manager->setScopes(c.given);
    EXPECT_EQ(bench.manager->scopes(), c.expected);
    EXPECT_EQ(bench.manager->configuration().defaultScope, c.expected.front());
  }
}

TEST(ProtocolManagerTest, OnlyKeySetsWithBothKeysAreUsable) {
  ManagerBench bench(false);
  mx::test::CapturedLogLines log;
  bench.manager->setConfiguration(managerConfig());
  std::vector<KeySet> sets;
  sets.push_back(derivedKeySet(11, "studio"));
  sets.back().citizenKey = SecretKey(Bytes32View(std::array<uint8_t, 32>{}));
  bench.manager->setKeySets(std::move(sets));
  EXPECT_TRUE(bench.manager->keySets().empty());
  EXPECT_TRUE(bench.manager->activeCitizenKey().isZero());
  for (int i = 0; i < 3; ++i) bench.manager->tick();
  const std::string missing =
      "SigNet: discovery is not running because manager TUID, manager global key, or citizen "
      "key is missing";
  EXPECT_EQ(log.linesWith(missing).size(), 1u);
  EXPECT_TRUE(bench.factory.created.empty());

  std::vector<KeySet> usable;
  usable.push_back(derivedKeySet(11, "studio"));
  usable.push_back(derivedKeySet(21, "stage"));
  bench.manager->setKeySets(std::move(usable));
  ASSERT_EQ(bench.manager->keySets().size(), 2u);
  EXPECT_FALSE(bench.manager->activeCitizenKey().isZero());
  const KeySet studio = derivedKeySet(11, "studio");
  EXPECT_TRUE(std::equal(bench.manager->activeCitizenKey().bytes().begin(),
                         bench.manager->activeCitizenKey().bytes().end(),
                         studio.citizenKey.bytes().begin()));
  bench.manager->tick();
  EXPECT_NE(bench.manager->service(), nullptr);
  EXPECT_EQ(log.linesWith("SigNet: discovery service started for 1 scope(s)").size(), 1u);
  // A settings change clears the report flag: missing settings are reported again.
  bench.manager->setKeySets({});
  bench.manager->tick();
  EXPECT_EQ(log.linesWith(missing).size(), 2u);
}

TEST(ProtocolManagerTest, OpenModeWithoutKeySetsRunsTheOpenKeySet) {
  ManagerBench bench(false);
  bench.manager->setConfiguration(managerConfig(kSecurityModeOpen));
  bench.manager->tick();
  ASSERT_NE(bench.manager->service(), nullptr);
  EXPECT_EQ(bench.manager->service()->keySetCount(), 1u);
  const auto polls = sentMessages(*bench.socket());
  ASSERT_EQ(countKind(polls, TopicKind::Poll), 1u);
  EXPECT_EQ(polls.front()->packet.security.securityMode, kSecurityModeOpen);
}

TEST(ProtocolManagerTest, ASocketAnotherEngineOpenedIsUsedAndNeverClosed) {
  ManagerBench bench;
  OVUdpSocket* shared = bench.sockets.openUdpSocket(kSignetPort);
  ASSERT_NE(shared, nullptr);
  bench.manager->tick();
  EXPECT_FALSE(bench.manager->socketOwned());
  EXPECT_EQ(&bench.manager->dispatcher()->socket(), shared);
  bench.manager->setMode(ProtocolMode::Disabled);
  EXPECT_EQ(bench.sockets.findSocket(kSignetPort), shared);
  EXPECT_EQ(bench.socket()->closes, 0);
  bench.manager->setMode(ProtocolMode::Active);
  bench.manager->tick();
  EXPECT_EQ(&bench.manager->dispatcher()->socket(), shared);
  EXPECT_EQ(bench.factory.created.size(), 1u);
}

TEST(ProtocolManagerTest, AnAdoptedDispatcherKeepsItsSocket) {
  fakes::FakeUdpSocket own;
  auto dispatcher = std::make_shared<Dispatcher>(own);
  {
    ManagerBench bench(true, dispatcher);
    bench.manager->setLogDroppedPackets(true);
    EXPECT_TRUE(dispatcher->signedDebugWarningsEnabled.load());
    bench.manager->tick();
    EXPECT_FALSE(bench.manager->socketOwned());
    EXPECT_TRUE(bench.factory.created.empty());
    EXPECT_GT(countKind(sentMessages(own), TopicKind::Poll), 0u);
    bench.manager->setMode(ProtocolMode::Disabled);
    EXPECT_EQ(bench.manager->dispatcher(), dispatcher);
  }
  EXPECT_EQ(own.closes, 0);
}

// The queries that follow a discovery: what is missing of the node, of its endpoint, its
// table of devices, and an address check when the node's change count moved.
TEST(ProtocolManagerTest, FollowUpQueriesAfterDiscovery) {
  ManagerBench bench;
  bench.manager->tick();
  size_t mark = bench.socket()->sent.size();
  const auto sentSince = [&](uint16_t messageId, TopicKind kind) {
    std::vector<std::unique_ptr<SentMessage>> out;
    for (auto& m : sentMessages(*bench.socket(), mark))
      if (m->packet.messageId == messageId && m->topic.kind == kind) out.push_back(std::move(m));
    return out;
  };
  // The summary lacks the model description (0x060B): one node query, id 100, signed with
  // the node's manager-local key of its own key set, in its scope.
  bench.nodeSays(summaryMessage());
  auto queries = sentSince(100, TopicKind::Manager);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]->topic.address->tuid, kNodeTuid);
  EXPECT_EQ(queries[0]->topic.address->endpoint, 0);
  EXPECT_EQ(queries[0]->topic.scope, "local");
  const KeySet studio = derivedKeySet(11, "studio");
  const std::optional<SecretKey> local =
      deriveRoleKey(studio.k0, KeyRole::ManagerLocal, &kNodeTuid);
  ASSERT_TRUE(local);
  EXPECT_TRUE(queries[0]->packet.verify(local->bytes()));
  std::vector<uint16_t> types;
  for (const Tlv& tlv : queries[0]->packet.tlvs) types.push_back(tlv.tid);
  EXPECT_EQ(types, (std::vector<uint16_t>{0x0605, 0x0603, 0x0604, 0x0609, 0x060B}));

  // An RDM endpoint without a label: the endpoint query (101) and the table request (103).
  mark = bench.socket()->sent.size();
  bench.nodeSays(endpointMessage(1, {{0x0901, u16be(7)}, {0x0904, u32be(0x0C)}, {0x0905, {0x04}}}));
  ASSERT_EQ(sentSince(101, TopicKind::Manager).size(), 1u);
  EXPECT_EQ(sentSince(101, TopicKind::Manager)[0]->topic.address->endpoint, 1);
  ASSERT_EQ(sentSince(103, TopicKind::Manager).size(), 1u);
  EXPECT_EQ(bench.manager->todRequestCount(), 1u);
  EXPECT_EQ(bench.manager->endpointRouteCount(), 1u);
  // A known endpoint without a change is left to the periodic refresh.
  mark = bench.socket()->sent.size();
  bench.nodeSays(endpointMessage(1, {{0x0901, u16be(8)}, {0x0904, u32be(0x0C)}, {0x0905, {0x04}}}));
  EXPECT_TRUE(sentSince(103, TopicKind::Manager).empty());

  // A new change count: a poll to the node's own address, id 102.
  mark = bench.socket()->sent.size();
  NodeMessage changed = summaryMessage();
  changed.tlvs[0].second = identityValue(kNodeTuid, 0x7FF00001, 1);
  bench.nodeSays(changed);
  NodeMessage changedAgain = summaryMessage();
  changedAgain.tlvs[0].second = identityValue(kNodeTuid, 0x7FF00001, 2);
  bench.nodeSays(changedAgain);
  const auto verifications = sentSince(102, TopicKind::Poll);
  ASSERT_FALSE(verifications.empty());
  EXPECT_EQ(verifications[0]->destination, kNodeIp);
  const std::optional<PollRequest> poll = readPollRequest(verifications[0]->packet);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->tuidRangeLow, kNodeTuid);
  EXPECT_EQ(poll->tuidRangeHigh, kNodeTuid);

  // The node's device carries its endpoint port.
  UnifiedDevice* device = bench.nodeDevice();
  ASSERT_NE(device, nullptr);
  ASSERT_NE(device->getPort(1), nullptr);
  EXPECT_EQ(device->getPort(1)->getName(), "Endpoint 1");
  EXPECT_EQ(device->getPort(1)->getUniverse(), 8);
  EXPECT_EQ(device->getId().getIp(), kNodeIp);
}

TEST(ProtocolManagerTest, NodesExpireAfterFiveSecondsObservedSendersAfterThirty) {
  ManagerBench bench;
  bench.manager->tick();
  bench.nodeSays(summaryMessage());
  // A node message with a MAC no key set gives: an observed sender of its own.
  NodeMessage forged = summaryMessage(kRivalTuid, "Forged");
  forged.key = testKey(99);
  bench.socket()->receive(IPv4::fromOctets(10, 0, 0, 30), nodeDatagram(forged), kNodeGroup);
  EXPECT_EQ(bench.manager->bridge().observedEntryCount(), 1u);
  EXPECT_EQ(bench.graph.deviceCount(), 2u);

  bench.clock.advanceMillis(5000);
  bench.manager->removeTimeoutedDevices(bench.clock.now);
  const auto state = [&] {
    return dynamic_cast<const DeviceInfo*>(bench.nodeDevice()->getDeviceInfo(Protocol::SIGNET))
        ->node.state;
  };
  EXPECT_EQ(state(), NodeState::Online);
  // The graph's expiry reaches the engine through its registration.
  bench.graph.addProtocolManager(bench.manager.get());
  bench.clock.advanceMillis(1);
  bench.graph.checkDevicesForTimeouts(bench.clock.now);
  EXPECT_EQ(state(), NodeState::Lost);
  EXPECT_EQ(bench.manager->bridge().observedEntryCount(), 1u);

  bench.clock.advanceMillis(25'000);
  bench.manager->removeTimeoutedDevices(bench.clock.now);
  EXPECT_EQ(bench.manager->bridge().observedEntryCount(), 0u);
  EXPECT_EQ(bench.graph.deviceCount(), 1u);
  // The node comes back in the same device.
  const Uuid uuid = bench.nodeDevice()->getId().getUuid();
  bench.nodeSays(summaryMessage());
  EXPECT_EQ(state(), NodeState::Online);
  EXPECT_EQ(bench.nodeDevice()->getId().getUuid(), uuid);
}

TEST(ProtocolManagerTest, ClearDevicesKeepsTheNodesDevices) {
  ManagerBench bench;
  bench.manager->tick();
  bench.nodeSays(summaryMessage());
  NodeMessage forged = summaryMessage(kRivalTuid, "Forged");
  forged.key = testKey(99);
  bench.socket()->receive(IPv4::fromOctets(10, 0, 0, 30), nodeDatagram(forged), kNodeGroup);
  const Uuid uuid = bench.nodeDevice()->getId().getUuid();
  bench.manager->clearDevices();
  EXPECT_EQ(bench.manager->service()->intake().nodeCount(), 0u);
  EXPECT_TRUE(bench.manager->service()->intake().observedDevices().empty());
  EXPECT_EQ(bench.manager->bridge().observedEntryCount(), 0u);
  EXPECT_EQ(bench.graph.deviceCount(), 1u);
  EXPECT_EQ(bench.manager->bridge().nodeUuid(kNodeTuid), uuid);
  // The graph's own clear reaches the engine through its registration.
  bench.graph.addProtocolManager(bench.manager.get());
  EXPECT_EQ(bench.graph.getProtocolManager(Protocol::SIGNET), bench.manager.get());
  bench.graph.clear();
  EXPECT_EQ(bench.graph.deviceCount(), 0u);
  bench.nodeSays(summaryMessage());
  EXPECT_EQ(bench.nodeDevice()->getId().getUuid(), uuid);
}

TEST(ProtocolManagerTest, MessageIdCountersSkipZero) {
  ManagerBench bench;
  EXPECT_EQ(bench.manager->takeSetMessageId(), 0x4000);
  EXPECT_EQ(bench.manager->takeSetMessageId(), 0x4001);
  EXPECT_EQ(bench.manager->takeRdmCreditMessageId(), 0x5000);
  for (int i = 0; i < 0xFFFF - 0x5001; ++i) bench.manager->takeRdmCreditMessageId();
  EXPECT_EQ(bench.manager->takeRdmCreditMessageId(), 0xFFFF);
  EXPECT_EQ(bench.manager->takeRdmCreditMessageId(), 1);
}

// What the view model and the command runners do: walk the graph and read every SIGNET
// record. Once the protocol manager is gone there must be none left to read.
TEST(ProtocolManagerTest, GraphIsCleanAfterTheManagerIsGone) {
  auto bench = std::make_unique<ManagerBench>();
  bench->manager->tick();
  bench->nodeSays(summaryMessage());
  bench->nodeSays(endpointMessage(1, {{0x0901, u16be(7)}}));
  NodeMessage forged = summaryMessage(kRivalTuid, "Forged");
  forged.key = testKey(99);
  bench->socket()->receive(IPv4::fromOctets(10, 0, 0, 30), nodeDatagram(forged), kNodeGroup);
  ASSERT_EQ(bench->graph.deviceCount(), 2u);
  bench->manager.reset();
  size_t devices = 0;
  bench->graph.forEachDevice([&](UnifiedDevice& device) {
    ++devices;
    EXPECT_EQ(device.getDeviceInfo(Protocol::SIGNET), nullptr);
    for (const auto& [protocol, record] : device.getDeviceInfos()) (void)record->displayName();
    return true;
  });
  EXPECT_EQ(devices, 1u);
  bench->graph.printStatus();
}

}  // namespace
}  // namespace signet
