// The RDM gateway over a controller on the socket layer's fakes: the request frames byte by
// byte with the engine's transaction counter, the look-ups in the controller's tables, and
// the three send paths with their errors and records.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ArtNetTestPackets.h"
#include "ControllerLogRecords.h"
#include "ControllerTestRig.h"
#include "OvRdmGateway.h"

namespace {

using controller_test::eventRecords;
const RdmUid kTarget(0x7a70, 0x12345678);
const IPv4 kGatewayNode = IPv4::fromOctets(10, 0, 0, 20);

std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

uint16_t checksumOf(const std::vector<uint8_t>& frame, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum += frame[i];
  return uint16_t(sum);
}

std::array<char, 32> labelOf(const std::string& text) {
  std::array<char, 32> label{};
  std::memcpy(label.data(), text.data(), std::min(text.size(), label.size()));
  return label;
}

class OvRdmGatewayTest : public ::testing::Test, protected controller_test::ControllerRig {
 protected:
  void SetUp() override {
    controller = makeController();
    gateway = std::make_unique<OvRdmGateway>(controller.get());
  }
  // An Art-Net node heard on the rig's link, with a table of devices for `uids`.
  void nodeWithDevices(IPv4 node, const std::vector<RdmUid>& uids) {
    ArtNetRemoteDeviceManager& nodes = controller->artNet().nodeTable();
    ArtNetConnectionInfo connection;
    connection.sourceIp = node;
    connection.localIp = link->getIp();
    connection.sourcePort = 6454;
    connection.link = link;
    const ArtPollReplyMembers reply = artnet_test::pollReply({.ip = node});
    nodes.handleArtPollReply(&reply, connection);
    // Listed twice: devices a table names once only are not yet taken as real.
    for (int listing = 0; listing < 2; ++listing) {
      nodes.todDataReceived(node, link,
                            artnet_test::todData({.uidTotal = uint16_t(uids.size())}, uids));
    }
  }

  std::unique_ptr<OVController> controller;
  std::unique_ptr<OvRdmGateway> gateway;
};

TEST_F(OvRdmGatewayTest, EveryBuilderWritesItsRequestFrame) {
  using Build = std::function<RdmRequestBytes(OvRdmGateway&)>;
  const struct {
    const char* what;
    Build build;
    uint8_t commandClass;
    uint16_t pid;
    std::vector<uint8_t> data;
  } cases[] = {
      {"SET identify on", [](OvRdmGateway& g) { return g.buildSetIdentify(kTarget, true); }, 0x30,
       0x1000, bytesOf({1})},
      {"SET identify off", [](OvRdmGateway& g) { return g.buildSetIdentify(kTarget, false); }, 0x30,
       0x1000, bytesOf({0})},
      {"SET label", [](OvRdmGateway& g) { return g.buildSetDeviceLabel(kTarget, labelOf("Spot")); },
       0x30, 0x0082, bytesOf({'S', 'p', 'o', 't'})},
      {"SET empty label",
       [](OvRdmGateway& g) { return g.buildSetDeviceLabel(kTarget, labelOf("")); },
       0x30,
       0x0082,
       {}},
      {"SET start address",
       [](OvRdmGateway& g) { return g.buildSetDmxStartAddress(kTarget, 0x01FE); }, 0x30, 0x00F0,
       bytesOf({0x01, 0xFE})},
      {"SET personality", [](OvRdmGateway& g) { return g.buildSetDmxPersonality(kTarget, 3); },
       0x30, 0x00E0, bytesOf({3})},
      {"GET identify",
       [](OvRdmGateway& g) { return g.buildGetIdentify(kTarget); },
       0x20,
       0x1000,
       {}},
      {"GET label",
       [](OvRdmGateway& g) { return g.buildGetDeviceLabel(kTarget); },
       0x20,
       0x0082,
       {}},
      {"GET start address",
       [](OvRdmGateway& g) { return g.buildGetDmxStartAddress(kTarget); },
       0x20,
       0x00F0,
       {}},
      {"GET personality",
       [](OvRdmGateway& g) { return g.buildGetDmxPersonality(kTarget); },
       0x20,
       0x00E0,
       {}},
      {"GET queued message", [](OvRdmGateway& g) { return g.buildGetQueuedMessage(kTarget, 4); },
       0x20, 0x0020, bytesOf({4})},
      {"GET current address",
       [](OvRdmGateway& g) { return g.buildGetIpv4CurrentAddress(kTarget, 0x01020304); }, 0x20,
       0x0705, bytesOf({1, 2, 3, 4})},
      {"GET DHCP mode", [](OvRdmGateway& g) { return g.buildGetIpv4DhcpMode(kTarget, 2); }, 0x20,
       0x0703, bytesOf({0, 0, 0, 2})},
      {"SET reset cold", [](OvRdmGateway& g) { return g.buildResetDevice(kTarget, 0xFF); }, 0x30,
       0x1001, bytesOf({0xFF})},
      {"SET static address",
       [](OvRdmGateway& g) {
         return g.buildSetIpv4StaticAddress(kTarget, IPv4::fromOctets(192, 168, 1, 20), 24, 2);
       },
       0x30, 0x0706, bytesOf({0x00, 0x00, 0x00, 0x02, 0xC0, 0xA8, 0x01, 0x14, 0x18})},
      {"SET DHCP on", [](OvRdmGateway& g) { return g.buildSetIpv4DhcpMode(kTarget, true, 7); },
       0x30, 0x0703, bytesOf({0, 0, 0, 7, 1})},
      {"SET DHCP off", [](OvRdmGateway& g) { return g.buildSetIpv4DhcpMode(kTarget, false, 7); },
       0x30, 0x0703, bytesOf({0, 0, 0, 7, 0})},
      {"SET apply configuration",
       [](OvRdmGateway& g) { return g.buildApplyInterfaceConfiguration(kTarget, 0x0A0B0C0D); },
       0x30, 0x0709, bytesOf({0x0A, 0x0B, 0x0C, 0x0D})},
  };
  const RdmUid local = controller->rdmDevices().localUid();
  uint8_t transaction = controller->rdm().transactionNumber();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RdmRequestBytes frame = c.build(*gateway);
    ASSERT_TRUE(frame.has_value());
    const std::vector<uint8_t>& f = *frame;
    const size_t messageLength = 24 + c.data.size();
    ASSERT_EQ(f.size(), messageLength + 2);
    const std::vector<uint8_t> header = {
        0xCC,
        0x01,
        uint8_t(messageLength),
        0x7a,
        0x70,
        0x12,
        0x34,
        0x56,
        0x78,
        uint8_t(local.manufacturerId >> 8),
        uint8_t(local.manufacturerId),
        uint8_t(local.deviceId >> 24),
        uint8_t(local.deviceId >> 16),
        uint8_t(local.deviceId >> 8),
        uint8_t(local.deviceId),
        transaction,
        1,  // port id
        0,  // message count
        0,
        0,  // sub-device
        c.commandClass,
        uint8_t(c.pid >> 8),
        uint8_t(c.pid),
        uint8_t(c.data.size()),
    };
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 24), header);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 24, f.begin() + 24 + c.data.size()), c.data);
    const uint16_t checksum = checksumOf(f, messageLength);
    EXPECT_EQ(f[messageLength], uint8_t(checksum >> 8));
    EXPECT_EQ(f[messageLength + 1], uint8_t(checksum));
    ++transaction;
  }
  EXPECT_EQ(controller->rdm().transactionNumber(), transaction);
}

TEST_F(OvRdmGatewayTest, LabelFramesEndAtTheFirstNulOrAfterThirtyTwoCharacters) {
  const struct {
    std::string label;
    size_t frameLength;
  } cases[] = {{"", 26}, {"A", 27}, {std::string(31, 'x'), 57}, {std::string(32, 'y'), 58}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RdmRequestBytes frame = gateway->buildSetDeviceLabel(kTarget, labelOf(c.label));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->size(), c.frameLength);
    EXPECT_EQ((*frame)[23], c.label.size());
  }
  // Characters after a NUL do not belong to the label.
  std::array<char, 32> label = labelOf("Wash");
  label[10] = 'z';
  EXPECT_EQ(gateway->buildSetDeviceLabel(kTarget, label)->size(), 30u);
}

TEST_F(OvRdmGatewayTest, RefusedBuildsLeaveTheCounterWhereItWas) {
  const uint8_t before = controller->rdm().transactionNumber();
  const auto all = [&] {
    return std::vector<RdmRequestBytes>{
        gateway->buildGetDeviceLabel(kTarget),
        gateway->buildSetIdentify(kTarget, true),
        gateway->buildGetQueuedMessage(kTarget, 2),
        gateway->buildSetIpv4StaticAddress(kTarget, IPv4::fromOctets(10, 0, 0, 9), 8, 1),
    };
  };
  controller->rdm().setQueriesEnabled(false);
  for (const RdmRequestBytes& frame : all()) EXPECT_FALSE(frame.has_value());
  controller->rdm().setQueriesEnabled(true);
  controller->rdm().setMode(ProtocolMode::Disabled);
  for (const RdmRequestBytes& frame : all()) EXPECT_FALSE(frame.has_value());
  EXPECT_EQ(controller->rdm().transactionNumber(), before);

  controller->rdm().setMode(ProtocolMode::Passive);
  const RdmRequestBytes next = gateway->buildGetDeviceLabel(kTarget);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)[15], before) << "the next build uses the old number";
}

TEST_F(OvRdmGatewayTest, TransactionNumbersFollowOneAnotherAndWrapAfter255) {
  while (controller->rdm().transactionNumber() != 254) gateway->buildGetIdentify(kTarget);
  std::vector<uint8_t> numbers;
  for (int i = 0; i < 3; ++i) numbers.push_back((*gateway->buildGetIdentify(kTarget))[15]);
  EXPECT_EQ(numbers, bytesOf({254, 255, 0}));
}

TEST_F(OvRdmGatewayTest, LookUpsCopyFromTheControllersTables) {
  EXPECT_FALSE(gateway->findRdmDevice(kTarget).has_value());
  controller->rdmDevices().getOrCreateRemoteDevice(kTarget, true);
  const std::optional<RdmDevice> device = gateway->findRdmDevice(kTarget);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->uid, kTarget);

  EXPECT_EQ(gateway->nodeLink(kGatewayNode), nullptr);
  EXPECT_FALSE(gateway->artRdmRoute(kTarget).has_value());
  nodeWithDevices(kGatewayNode, {kTarget});
  EXPECT_EQ(gateway->nodeLink(kGatewayNode), link);
  const std::optional<ArtNetTodEntry> route = gateway->artRdmRoute(kTarget);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->gateway, kGatewayNode);
  EXPECT_EQ(route->address, 1);

  // A route that no node advertises any more is no route.
  {
    ArtNetRemoteDeviceManager& nodes = controller->artNet().nodeTable();
    const auto lock = nodes.lock();
    nodes.todManager()->checkForTimeouts(time.nowMicros() + 3'600'000'000, 1000);
  }
  ArtNetTodEntry entry;
  ASSERT_TRUE(controller->artNet().nodeTable().findTodEntry(kTarget, entry));
  EXPECT_TRUE(entry.advertisers.empty());
  EXPECT_FALSE(gateway->artRdmRoute(kTarget).has_value());
}

TEST_F(OvRdmGatewayTest, SendsAnswerTheirDepartureOrTheirError) {
  const std::vector<uint8_t> frame = *gateway->buildGetDeviceLabel(kTarget);
  const std::span<const uint8_t> withoutStartCode = std::span(frame).subspan(1);
  const auto nanosOf = [](const RdmSendResult& result) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(result.value()->time_since_epoch())
        .count();
  };

  const RdmSendResult artRdm =
      gateway->scheduleArtRdm(kGatewayNode, link, 0, 1, withoutStartCode, "a");
  ASSERT_TRUE(artRdm.has_value());
  EXPECT_EQ(nanosOf(artRdm), controller_test::kRigMonotonicStart);

  // No LLRP target carries the UID.
  const RdmSendResult unknown = gateway->sendLlrpRdmByUid(kTarget, frame, "l");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), CommandError(LlrpError::DeviceNotFound));

  const AcnCid cid = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  controller->llrp().targetTable().withLock([&] {
    bool inserted = false;
    OV::LLRP::LlrpRemoteDevice* target =
        controller->llrp().targetTable().getOrInsertRemoteDevice(kTarget, inserted);
    target->uid = kTarget;
    target->ipv4 = kGatewayNode;
    target->cid = cid;
  });
  fakes::FakeUdpSocket* llrpSocket = socketOf(*controller, 5569);
  llrpSocket->sent.clear();
  monotonic = 8'000'000'000;
  const RdmSendResult llrp = gateway->sendLlrpRdmByUid(kTarget, frame, "l");
  ASSERT_TRUE(llrp.has_value());
  EXPECT_EQ(nanosOf(llrp), 8'000'000'000);
  ASSERT_EQ(llrpSocket->sent.size(), 1u);
  const std::vector<uint8_t>& datagram = llrpSocket->sent[0].data;
  EXPECT_NE(std::search(datagram.begin(), datagram.end(), cid.begin(), cid.end()), datagram.end())
      << "addressed to the target's CID";

  // The controller refuses in disabled modes and writes the only record.
  controller->rdm().setMode(ProtocolMode::Disabled);
  log.take();
  for (const RdmSendResult& refused :
       {gateway->scheduleArtRdm(kGatewayNode, link, 0, 1, withoutStartCode, "a2"),
        gateway->sendLlrpRdmByUid(kTarget, frame, "l2")}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CommandError(DeviceError::ScheduleFailed));
  }
  EXPECT_EQ(log.records().size(), 2u);
}

TEST_F(OvRdmGatewayTest, AnExceptionOnTheLlrpPathIsDeviceErrorSixWithItsRecord) {
  controller->llrp().targetTable().withLock([&] {
    bool inserted = false;
    controller->llrp().targetTable().getOrInsertRemoteDevice(kTarget, inserted)->uid = kTarget;
  });
  socketOf(*controller, 5569)->beforeSend = [] { throw std::runtime_error("socket gone"); };
  log.take();
  const RdmSendResult result =
      gateway->sendLlrpRdmByUid(kTarget, *gateway->buildGetDeviceLabel(kTarget), "req-x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CommandError(DeviceError::ScheduleFailed));
  const auto records = eventRecords(log, "protocol.llrp.send_rdm_command");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, OVLogging::Severity::error);
  EXPECT_EQ(records[0].line.value("status", ""), "failed");
  EXPECT_EQ(records[0].line.value("request_id", ""), "req-x");
  EXPECT_EQ(records[0].line.value("message", ""), "Failed to send LLRP RDM command");
  EXPECT_EQ(records[0].line.value("error_message", ""), "socket gone") << records[0].text;
}

TEST_F(OvRdmGatewayTest, SignetSendsDrawTheControllersSequence) {
  const std::vector<uint8_t> frame = *gateway->buildGetDeviceLabel(kTarget);
  ASSERT_TRUE(gateway->sendSignetRdmByUid(kTarget, frame, 1500, "s1").has_value());
  ASSERT_TRUE(gateway->sendSignetRdmByUid(kTarget, frame, 1500, "s2").has_value());
  ASSERT_EQ(signet->sends.size(), 2u);
  EXPECT_EQ(signet->sends[0].sequence, 1);
  EXPECT_EQ(signet->sends[1].sequence, 2);
  EXPECT_EQ(signet->sends[0].timeoutMs, 1500u);
  EXPECT_EQ(signet->sends[0].frame, frame);
  EXPECT_EQ(controller->nextSignetSequence(), 3) << "one series with the controller's polls";

  signet->accept = false;
  log.take();
  const RdmSendResult refused = gateway->sendSignetRdmByUid(kTarget, frame, 1500, "s3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CommandError(DeviceError::ScheduleFailed));
  const auto lines = log.linesWith("Failed to queue Sig-Net RDM command");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("7a70:12345678"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("s3"), std::string::npos) << lines[0];
}

TEST_F(OvRdmGatewayTest, WithoutSignetSupportTheSendIsRefused) {
  auto bare = makeController(false);
  OvRdmGateway bareGateway(bare.get());
  const RdmSendResult refused = bareGateway.sendSignetRdmByUid(kTarget, bytesOf({0xCC}), 1000, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CommandError(DeviceError::ScheduleFailed));
  EXPECT_THROW(OvRdmGateway(nullptr), std::invalid_argument);
}

// Readers on other threads while the tick expires the RDM devices and the node table is
// cleared: every reader works on copies, so the sanitizer finds nothing.
TEST_F(OvRdmGatewayTest, LookUpsStaySoundWhileTheTablesAreExpiredAndCleared) {
  const std::vector<RdmUid> uids = artnet_test::uidRange(1, 8);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (const RdmUid& uid : uids) {
          if (auto device = gateway->findRdmDevice(uid)) {
            EXPECT_EQ(device->uid, uid);
          }
          if (auto route = gateway->artRdmRoute(uid)) {
            EXPECT_EQ(route->uid, uid);
          }
          gateway->nodeLink(kGatewayNode);
        }
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    for (const RdmUid& uid : uids) controller->rdmDevices().getOrCreateRemoteDevice(uid, true);
    nodeWithDevices(kGatewayNode, uids);
    time.micros += 3'600'000'000;  // everything is silent now
    controller->tick();
    controller->tick();
    {
      std::lock_guard tick(controller->tickMutex());
      controller->artNet().clearDevices();
      controller->rdmDevices().clearRemoteDevices();
    }
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
