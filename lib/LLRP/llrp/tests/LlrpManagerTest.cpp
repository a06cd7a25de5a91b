#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "LlrpManager.h"
#include "LlrpTestSupport.h"
#include "OVSocketManager.h"
#include "RdmTestSupport.h"
#include "SocketLayerFakes.h"

namespace {

using namespace OV::LLRP;

// The controller's fixed LLRP CID.
constexpr AcnCid kControllerCid = {0x7A, 0x70, 0xC0, 0xDE, 0x12, 0x34, 0x45, 0x67,
                                   0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const IPv4 kMask = IPv4::fromOctets(255, 255, 255, 0);

class LlrpManagerTest : public ::testing::Test {
 protected:
  LlrpManagerTest() { factory.keepSockets = true; }

  // Wires the manager as the controller does, then init.
  void start(const std::string& json = "{}") {
    rdm_test::loadConfig(config, json);
    manager.configure(config);
    manager.setStatisticsReporter(&reporter);
    manager.setProbeSentObserver(
        [this](uint32_t transaction) { probesSent.push_back(transaction); });
    manager.setProbeRequestObserver([this](const ConnectionInfo& source, uint32_t transaction) {
      requestsHeard.push_back({source.sourceIp, transaction});
    });
    manager.targetTable().setLocalIdentity(RdmUid(0x7FF0, 1), kControllerCid);
    manager.init();
  }
  fakes::FakeUdpSocket* socket() {
    return static_cast<fakes::FakeUdpSocket*>(sockets.findSocket(LLRP_PORT));
  }
  // The probe requests sent since the last call.
  std::vector<fakes::SentPacket> takeProbes() {
    std::vector<fakes::SentPacket> probes;
    for (auto* created : factory.created) {
      for (const auto& packet : created->sent) {
        if (packet.data.size() == PROBE_REQUEST_LENGTH) probes.push_back(packet);
      }
      std::erase_if(created->sent,
                    [](const auto& packet) { return packet.data.size() == PROBE_REQUEST_LENGTH; });
    }
    return probes;
  }
  static uint16_t filterOf(const fakes::SentPacket& probe) {
    return readLlrpUint16(probe.data, OFFSET_FILTER);
  }
  static uint32_t transactionOf(const fakes::SentPacket& probe) {
    return LlrpLayer(probe.data).transactionNumber();
  }
  std::vector<std::pair<IPv4, OVNetworkLinkInterface*>> joinsOf(IPv4 group) {
    std::vector<std::pair<IPv4, OVNetworkLinkInterface*>> joins;
    for (auto* created : factory.created) {
      for (const auto& join : created->joins) {
        if (join.first == group) joins.push_back(join);
      }
    }
    return joins;
  }

  fakes::FakeUdpSocketFactory factory;
  fakes::FakeLinkManager links;
  OVX86NetworkLink& eth0 = links.addLink("eth0", IPv4::fromOctets(10, 0, 0, 1), kMask);
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  rdm_test::ManualProcessClock clock{1'700'000'000'000'000};
  OVConfig config;
  LlrpManager manager{sockets, clock, config, &links};
  llrp_test::CountingReporter reporter;
  std::vector<uint32_t> probesSent;
  std::vector<std::pair<IPv4, uint32_t>> requestsHeard;
};

TEST_F(LlrpManagerTest, FirstTickProbesWithFilterOneThenAfterTheIntervalWithFilterZero) {
  start();
  ASSERT_NE(socket(), nullptr);
  manager.tick();
  auto probes = takeProbes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].destination, LLRP_REQUEST_GROUP);
  EXPECT_EQ(probes[0].port, LLRP_PORT);
  EXPECT_EQ(probes[0].link, &eth0);
  EXPECT_EQ(filterOf(probes[0]), 1);
  EXPECT_EQ(transactionOf(probes[0]), 0u);
  const LlrpLayer layer(probes[0].data);
  EXPECT_EQ(layer.senderCid(), kControllerCid);
  EXPECT_EQ(layer.destinationCid(), LLRP_BROADCAST_CID);
  EXPECT_EQ(readRdmUid(probes[0].data, OFFSET_LOWER_UID), RdmUid(0, 0));
  EXPECT_EQ(readRdmUid(probes[0].data, OFFSET_UPPER_UID), RdmUid(0xFFFF, 0xFFFFFFFF));

  clock.advance(15'000'000);
  manager.tick();
  EXPECT_TRUE(takeProbes().empty()) << "exactly the interval later";
  clock.advance(1);
  manager.tick();
  probes = takeProbes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(filterOf(probes[0]), 0);
  EXPECT_EQ(transactionOf(probes[0]), 1u);
  // Commands to targets draw from the same counter: one series per manager CID.
  EXPECT_EQ(manager.nextTransactionNumber(), 2u);
  clock.advance(15'000'001);
  manager.tick();
  probes = takeProbes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(filterOf(probes[0]), 1);
  EXPECT_EQ(probesSent, (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(reporter.count("sent-packet LLRP"), 3u);
}

TEST_F(LlrpManagerTest, TransactionNumbersStayDistinctAcrossThreads) {
  // The tick thread's probes and the API's and poller's commands draw together.
  constexpr int kThreads = 4;
  constexpr int kDraws = 200;
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(manager.nextTransactionNumber());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint32_t> numbers;
  for (const auto& series : drawn) numbers.insert(series.begin(), series.end());
  EXPECT_EQ(numbers.size(), size_t(kThreads * kDraws));
  EXPECT_EQ(*numbers.rbegin(), uint32_t(kThreads * kDraws - 1));
}

TEST_F(LlrpManagerTest, BroadcastAndMasklessLinksAreSkippedAndANewLinkJoinsAtTheNextCycle) {
  links.addLink("all", IPv4(0xFFFFFFFF), kMask);
  links.addLink("nomask", IPv4::fromOctets(10, 1, 0, 1), IPv4());
  links.addLink("noaddress", IPv4(), kMask);
  start();
  EXPECT_EQ(joinsOf(LLRP_RESPONSE_GROUP),
            (std::vector<std::pair<IPv4, OVNetworkLinkInterface*>>{{LLRP_RESPONSE_GROUP, &eth0}}));
  EXPECT_TRUE(joinsOf(LLRP_REQUEST_GROUP).empty()) << "no responder";
  EXPECT_EQ(manager.subscribedAddresses(), std::vector<IPv4>{eth0.getIp()});
  manager.tick();
  auto probes = takeProbes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].link, &eth0);

  OVX86NetworkLink& eth1 = links.addLink("eth1", IPv4::fromOctets(10, 2, 0, 1), kMask);
  clock.advance(1'000'000);
  manager.tick();
  EXPECT_EQ(joinsOf(LLRP_RESPONSE_GROUP).size(), 1u) << "memberships change with a cycle only";
  clock.advance(15'000'000);
  manager.tick();
  const auto joins = joinsOf(LLRP_RESPONSE_GROUP);
  ASSERT_EQ(joins.size(), 3u);
  EXPECT_EQ(joins[2].second, &eth1);
  probes = takeProbes();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].link, &eth0);
  EXPECT_EQ(probes[1].link, &eth1);
  EXPECT_EQ(manager.subscribedAddresses(), (std::vector<IPv4>{eth0.getIp(), eth1.getIp()}));

  // An unchanged set of links is not joined again.
  clock.advance(15'000'001);
  manager.tick();
  EXPECT_EQ(joinsOf(LLRP_RESPONSE_GROUP).size(), 3u);
}

TEST_F(LlrpManagerTest, PassiveKeepsSilentTargetsAndSendsNoProbes) {
  start();
  socket()->receive(
      IPv4::fromOctets(10, 0, 0, 9),
      llrp_test::probeReply(RdmUid(0x1234, 1), llrp_test::kTargetCid, 2, 0, kControllerCid));
  ASSERT_EQ(manager.targetTable().remoteDeviceCount(), 1u);
  manager.tick();
  takeProbes();
  manager.setMode(ProtocolMode::Passive);
  clock.advance(3'600'000'000);
  manager.tick();
  manager.removeTimeoutedDevices(clock.nowMicros());
  EXPECT_TRUE(takeProbes().empty());
  EXPECT_EQ(manager.targetTable().copyRemoteDevice(RdmUid(0x1234, 1))->state,
            util::DeviceInfoBase::Answering);
  // Still heard while passive.
  socket()->receive(
      IPv4::fromOctets(10, 0, 0, 9),
      llrp_test::probeReply(RdmUid(0x1234, 2), llrp_test::kTargetCid, 2, 0, kControllerCid));
  EXPECT_EQ(manager.targetTable().remoteDeviceCount(), 2u);

  clock.advance(3'600'000'000);
  manager.setMode(ProtocolMode::Active);
  manager.tick();
  EXPECT_EQ(manager.targetTable().copyRemoteDevice(RdmUid(0x1234, 1))->state,
            util::DeviceInfoBase::Silent);
  EXPECT_EQ(takeProbes().size(), 1u);
}

TEST_F(LlrpManagerTest, DisabledClosesThePortAndLeavingItReopens) {
  start();
  fakes::FakeUdpSocket* first = socket();
  ASSERT_NE(first, nullptr);
  manager.setMode(ProtocolMode::Disabled);
  EXPECT_EQ(sockets.findSocket(LLRP_PORT), nullptr);
  EXPECT_FALSE(first->isOpen);
  EXPECT_EQ(manager.socket(), nullptr);
  EXPECT_TRUE(manager.subscribedAddresses().empty());
  const std::vector<uint8_t> command(26, 0x01);
  EXPECT_FALSE(manager.sendRdmCommand(llrp_test::kTargetCid, 1, command));
  manager.tick();
  EXPECT_TRUE(takeProbes().empty());
  // A datagram handed in anyway is dropped.
  manager.onDatagram(
      llrp_test::sourceAt(IPv4::fromOctets(10, 0, 0, 9)),
      llrp_test::probeReply(RdmUid(0x1234, 1), llrp_test::kTargetCid, 2, 0, kControllerCid));
  EXPECT_EQ(manager.targetTable().remoteDeviceCount(), 0u);

  mx::test::CapturedLogLines log;
  manager.setMode(ProtocolMode::Active);
  ASSERT_NE(socket(), nullptr);
  EXPECT_NE(socket(), first);
  EXPECT_TRUE(socket()->isOpen);
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP is enabled").size(), 1u);
  EXPECT_EQ(manager.subscribedAddresses(), std::vector<IPv4>{eth0.getIp()});
  socket()->receive(
      IPv4::fromOctets(10, 0, 0, 9),
      llrp_test::probeReply(RdmUid(0x1234, 1), llrp_test::kTargetCid, 2, 0, kControllerCid));
  EXPECT_EQ(manager.targetTable().remoteDeviceCount(), 1u);
  manager.setMode(ProtocolMode::Passive);
  EXPECT_EQ(socket()->closes, 0) << "passive keeps the socket";
}

TEST_F(LlrpManagerTest, DisabledByConfigurationOpensNothingAndSendsNothing) {
  mx::test::CapturedLogLines log;
  start(R"({"protocols":{"llrp":{"enabled":false}}})");
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP is disabled").size(), 1u);
  EXPECT_EQ(socket(), nullptr);
  EXPECT_EQ(manager.getMode(), ProtocolMode::Active);
  EXPECT_FALSE(manager.sendRdmCommand(llrp_test::kTargetCid, 1, std::vector<uint8_t>(26, 1)));
  manager.tick();
  EXPECT_TRUE(takeProbes().empty());
  EXPECT_TRUE(factory.created.empty());
}

TEST_F(LlrpManagerTest, SendRdmCommandAnswersWhetherADatagramLeft) {
  start();
  std::vector<uint8_t> data(26);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
  ASSERT_TRUE(manager.sendRdmCommand(llrp_test::kTargetCid, 0x0A0B0C0D, data));
  ASSERT_EQ(socket()->sent.size(), 1u);
  const fakes::SentPacket& packet = socket()->sent[0];
  EXPECT_EQ(packet.data.size(), 96u);
  EXPECT_EQ(packet.destination, LLRP_REQUEST_GROUP);
  EXPECT_EQ(packet.port, LLRP_PORT);
  EXPECT_EQ(packet.link, &eth0);
  const LlrpLayer layer(packet.data);
  EXPECT_EQ(layer.vector(), VECTOR_LLRP_RDM_CMD);
  EXPECT_EQ(layer.senderCid(), kControllerCid);
  EXPECT_EQ(layer.destinationCid(), llrp_test::kTargetCid);
  EXPECT_EQ(layer.transactionNumber(), 0x0A0B0C0Du);
  EXPECT_EQ(reporter.count("sent-message LLRP RdmCmd"), 1u);

  EXPECT_FALSE(manager.sendRdmCommand(llrp_test::kTargetCid, 1, {}));
  EXPECT_FALSE(manager.sendRdmCommand(llrp_test::kTargetCid, 1, std::vector<uint8_t>(257, 1)));
  EXPECT_TRUE(manager.sendRdmCommand(llrp_test::kTargetCid, 1, std::vector<uint8_t>(256, 1)));
  socket()->sendResult = false;
  socket()->sent.clear();
  EXPECT_FALSE(manager.sendRdmCommand(llrp_test::kTargetCid, 1, data));
  EXPECT_EQ(socket()->sent.size(), 2u) << "through the link, then once without one";
  EXPECT_EQ(socket()->sent[1].link, nullptr);
  EXPECT_EQ(reporter.count("sent-message LLRP RdmCmd"), 2u);
}

TEST_F(LlrpManagerTest, ProbeRequestsReachTheTargetRoleOnlyWithTheResponderEnabled) {
  start();
  const auto request = llrp_test::probeRequest(RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), 0, 44);
  socket()->receive(IPv4::fromOctets(10, 0, 0, 9), request);
  EXPECT_TRUE(requestsHeard.empty());
  EXPECT_TRUE(socket()->sent.empty());
}

TEST_F(LlrpManagerTest, ResponderAnswersProbeRequestsAndJoinsTheRequestGroup) {
  start(R"({"protocols":{"llrp":{"responder":{"enabled":true}}}})");
  EXPECT_TRUE(manager.responderEnabled());
  EXPECT_EQ(joinsOf(LLRP_REQUEST_GROUP).size(), 1u);
  socket()->receive(IPv4::fromOctets(10, 0, 0, 9),
                    llrp_test::probeRequest(RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), 0, 44));
  EXPECT_EQ(requestsHeard,
            (std::vector<std::pair<IPv4, uint32_t>>{{IPv4::fromOctets(10, 0, 0, 9), 44}}));
  ASSERT_EQ(socket()->sent.size(), 1u);
  EXPECT_EQ(socket()->sent[0].destination, LLRP_RESPONSE_GROUP);
  EXPECT_EQ(socket()->sent[0].data.size(), 83u);
  EXPECT_EQ(LlrpLayer(socket()->sent[0].data).transactionNumber(), 44u);
}

TEST_F(LlrpManagerTest, EngineFaceAndClear) {
  start();
  EXPECT_EQ(manager.name(), "LLRP");
  EXPECT_EQ(manager.protocolIndex(), 2);
  EXPECT_TRUE(manager.getDeviceLinks().empty());
  EXPECT_FALSE(manager.reservedFlag());
  socket()->receive(
      IPv4::fromOctets(10, 0, 0, 9),
      llrp_test::probeReply(RdmUid(0x1234, 1), llrp_test::kTargetCid, 2, 0, kControllerCid));
  const uint32_t counter = manager.targetTable().changeCounter();
  manager.clearDevices();
  EXPECT_EQ(manager.targetTable().remoteDeviceCount(), 0u);
  EXPECT_EQ(manager.targetTable().changeCounter(), counter + 1);
  EXPECT_EQ(manager.targetTable().timeoutMs(), 20000);
}

TEST(LlrpManagerSockets, DestroyedManagerLeavesNoReceiveFunctionBehind) {
  fakes::FakeUdpSocketFactory factory;
  factory.keepSockets = true;
  fakes::FakeLinkManager links;
  links.addLink("eth0", IPv4::fromOctets(10, 0, 0, 1), kMask);
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  rdm_test::ManualProcessClock clock;
  OVConfig config;
  {
    LlrpManager manager{sockets, clock, config, &links};
    manager.init();
  }
  auto* socket = static_cast<fakes::FakeUdpSocket*>(sockets.findSocket(LLRP_PORT));
  ASSERT_NE(socket, nullptr);
  socket->receive(
      IPv4::fromOctets(10, 0, 0, 9),
      llrp_test::probeReply(RdmUid(0x1234, 1), llrp_test::kTargetCid, 2, 0, kControllerCid));
}

}  // namespace
