// The controller's command send paths over the socket layer's fakes on injected clocks: the
// modes each path refuses in, the full Art-Net queue, the per-address gap and the departure
// arithmetic of ArtRdm, LLRP sends that leave or not, and the Sig-Net hand-over.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ArtNetPacketLayout.h"
#include "ControllerLogRecords.h"
#include "ControllerTestRig.h"

namespace {

using controller_test::EventRecord;
using controller_test::eventRecords;
constexpr int64_t kSendStartMicros = controller_test::kRigStartMicros;
constexpr int64_t kMonotonicStart = controller_test::kRigMonotonicStart;
const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 20);
constexpr const char* kArtRdmEvent = "protocol.rdm.send_art_rdm_command";
constexpr const char* kLlrpEvent = "protocol.llrp.send_rdm_command";

class OVControllerSendPathsTest : public ::testing::Test, protected controller_test::ControllerRig {
 protected:
  fakes::FakeUdpSocket& llrpSocket(OVController& controller) { return *socketOf(controller, 5569); }
  static std::string status(const EventRecord& record) { return record.line.value("status", ""); }
  static std::string text(const EventRecord& record) { return record.line.value("message", ""); }
};

const std::vector<uint8_t> kRdmWithoutStartCode = [] {
  std::vector<uint8_t> bytes(25, 0);
  bytes[0] = 0x01;  // sub-start code
  bytes[1] = 24;    // message length
  return bytes;
}();

std::vector<uint8_t> frameWithStartCode() {
  std::vector<uint8_t> frame{0xCC};
  frame.insert(frame.end(), kRdmWithoutStartCode.begin(), kRdmWithoutStartCode.end());
  return frame;
}

TEST_F(OVControllerSendPathsTest, RdmPathsFollowTheModes) {
  const struct {
    const char* what;
    ProtocolMode artNet, llrp, rdm;
    bool artRdmSent, llrpSent;
  } cases[] = {
      {"all active", ProtocolMode::Active, ProtocolMode::Active, ProtocolMode::Active, true, true},
      {"Art-Net and LLRP passive", ProtocolMode::Passive, ProtocolMode::Passive,
       ProtocolMode::Active, true, true},
      {"RDM passive", ProtocolMode::Active, ProtocolMode::Active, ProtocolMode::Passive, true,
       true},
      {"Art-Net disabled", ProtocolMode::Disabled, ProtocolMode::Active, ProtocolMode::Active,
       false, true},
      {"LLRP disabled", ProtocolMode::Active, ProtocolMode::Disabled, ProtocolMode::Active, true,
       false},
      {"RDM disabled", ProtocolMode::Active, ProtocolMode::Active, ProtocolMode::Disabled, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto controller = makeController();
    controller->artNet().setMode(c.artNet);
    controller->llrp().setMode(c.llrp);
    controller->rdm().setMode(c.rdm);
    // Disabling LLRP closes its socket.
    auto* llrp = static_cast<fakes::FakeUdpSocket*>(controller->socketManager().findSocket(5569));
    log.take();

    const int64_t artRdm =
        controller->scheduleArtRdm(kNode, nullptr, 0, 1, kRdmWithoutStartCode, "req-art");
    const size_t llrpBefore = llrp ? llrp->sent.size() : 0;
    const int64_t sentLlrp =
        controller->sendLlrpRdm(kNode, AcnCid{}, 7, frameWithStartCode(), "req-llrp");

    EXPECT_EQ(artRdm != 0, c.artRdmSent);
    EXPECT_EQ(controller->artNet().scheduler().queuedCount(), c.artRdmSent ? 1u : 0u);
    EXPECT_EQ(sentLlrp != 0, c.llrpSent);
    EXPECT_EQ((llrp ? llrp->sent.size() : 0) - llrpBefore, c.llrpSent ? 1u : 0u);

    const auto artRecords = eventRecords(log, kArtRdmEvent);
    ASSERT_EQ(artRecords.size(), 1u);
    EXPECT_EQ(artRecords[0].line.value("request_id", ""), "req-art");
    EXPECT_EQ(status(artRecords[0]), c.artRdmSent ? "succeeded" : "failed");
    EXPECT_EQ(text(artRecords[0]), c.artRdmSent
                                       ? "Command sent"
                                       : "scheduleArtRdm rejected: explicit requests not allowed");
    EXPECT_EQ(artRecords[0].severity,
              c.artRdmSent ? OVLogging::Severity::info : OVLogging::Severity::warning);

    const auto llrpRecords = eventRecords(log, kLlrpEvent);
    ASSERT_EQ(llrpRecords.size(), 1u);
    EXPECT_EQ(llrpRecords[0].line.value("request_id", ""), "req-llrp");
    EXPECT_EQ(status(llrpRecords[0]), c.llrpSent ? "succeeded" : "failed");
    EXPECT_EQ(text(llrpRecords[0]),
              c.llrpSent ? "Command sent" : "sendLlrpRdm rejected: explicit requests not allowed");
  }
}

TEST_F(OVControllerSendPathsTest, ArtRdmKeepsThePerAddressGapAndPlansItsDepartures) {
  auto controller = makeController();
  ArtNetScheduler& scheduler = controller->artNet().scheduler();
  ASSERT_TRUE(scheduler.spacingEnabled());
  const int64_t gapMicros = int64_t(scheduler.minimumSpacing());

  const int64_t first = controller->scheduleArtRdm(kNode, link, 0, 1, kRdmWithoutStartCode, "");
  const int64_t second = controller->scheduleArtRdm(kNode, link, 0, 1, kRdmWithoutStartCode, "");
  // Another node is not held back by the first one's gap.
  const int64_t other = controller->scheduleArtRdm(IPv4::fromOctets(10, 0, 0, 21), nullptr, 0, 1,
                                                   kRdmWithoutStartCode, "");
  EXPECT_EQ(first, kMonotonicStart);
  EXPECT_EQ(second, kMonotonicStart + gapMicros * 1000);
  EXPECT_EQ(other, kMonotonicStart);

  // Later readings of both clocks: the plan is the scheduler's lead added to monotonic now.
  time.micros += 2'000;
  monotonic += 7'000'000;
  const int64_t third = controller->scheduleArtRdm(kNode, link, 0, 1, kRdmWithoutStartCode, "");
  EXPECT_EQ(third, kMonotonicStart + 7'000'000 + (2 * gapMicros - 2'000) * 1000);

  const auto queued = scheduler.queuedPackets();
  ASSERT_EQ(queued.size(), 4u);
  std::vector<uint64_t> toNode;
  for (const auto& [due, packet] : queued) {
    EXPECT_EQ(packet.length, kRdmWithoutStartCode.size() + 24);
    if (packet.destination != kNode) {
      EXPECT_EQ(packet.link, nullptr);
      continue;
    }
    EXPECT_EQ(packet.link, link);
    toNode.push_back(due);
  }
  ASSERT_EQ(toNode.size(), 3u);
  for (size_t i = 1; i < toNode.size(); ++i) EXPECT_GE(toNode[i] - toNode[i - 1], gapMicros);
}

TEST_F(OVControllerSendPathsTest, ArtRdmCommandIsNotHeldBehindThePollPlanToItsNode) {
  auto controller = makeController();
  ArtNetScheduler& scheduler = controller->artNet().scheduler();
  const int64_t gapMicros = int64_t(scheduler.minimumSpacing());
  // The tick's polls plan requests to one node 250 and 500 ms ahead.
  ASSERT_NE(scheduler.scheduleArtRdmAt(250'000, kNode, 0, 1, kRdmWithoutStartCode), 0u);
  ASSERT_NE(scheduler.scheduleArtRdmAt(500'000, kNode, 0, 1, kRdmWithoutStartCode), 0u);

  const int64_t command =
      controller->scheduleArtRdm(kNode, link, 0, 1, kRdmWithoutStartCode, "req-set");
  EXPECT_EQ(command, kMonotonicStart + gapMicros * 1000) << "one gap after now, not after 500 ms";
  // A poll of the next tick still queues behind the plan.
  const uint64_t poll = scheduler.scheduleArtRdmAt(0, kNode, 0, 1, kRdmWithoutStartCode);
  EXPECT_EQ(poll, uint64_t(kSendStartMicros + 500'000 + gapMicros));
}

TEST_F(OVControllerSendPathsTest, FullQueueRefusesEveryArtNetSendWithItsRecord) {
  auto controller = makeController();
  ArtAddressMembers::Image address{};
  artnet::ArtIpProgImage ipProg{};
  for (size_t i = 0; i < ArtNetScheduler::MAX_QUEUED_PACKETS; ++i) {
    ASSERT_TRUE(controller->sendArtAddressPacket(kNode, address, nullptr, "fill"));
  }
  const auto filled = eventRecords(log, "protocol.artnet.send_art_address");
  ASSERT_EQ(filled.size(), 100u);
  EXPECT_EQ(status(filled.back()), "succeeded");
  EXPECT_EQ(filled.back().severity, OVLogging::Severity::info);
  // Ready-made packets are due 5 microseconds from now, without the per-address spacing.
  for (const auto& [due, packet] : controller->artNet().scheduler().queuedPackets()) {
    EXPECT_EQ(due, uint64_t(kSendStartMicros + 5));
    EXPECT_EQ(packet.length, artnet::ART_ADDRESS_LENGTH);
  }
  log.take();

  EXPECT_FALSE(controller->sendArtAddressPacket(kNode, address, nullptr, "req-101"));
  EXPECT_FALSE(controller->sendArtIpProgPacket(kNode, ipProg, nullptr, "req-ip"));
  EXPECT_EQ(controller->scheduleArtRdm(kNode, nullptr, 0, 1, kRdmWithoutStartCode, "req-rdm"), 0);

  const struct {
    const char* event;
    const char* requestId;
    const char* message;
  } expected[] = {
      {"protocol.artnet.send_art_address", "req-101", "ArtAddress scheduling failed: queue full"},
      {"protocol.artnet.send_art_ip_prog", "req-ip", "ArtIpProg scheduling failed: queue full"},
      {kArtRdmEvent, "req-rdm", "ArtRdm scheduling failed: queue full"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.event);
    const auto records = eventRecords(log, e.event);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, OVLogging::Severity::warning);
    EXPECT_EQ(records[0].line.value("request_id", ""), e.requestId);
    EXPECT_EQ(status(records[0]), "failed");
    EXPECT_EQ(text(records[0]), e.message);
  }
  EXPECT_EQ(controller->artNet().scheduler().queuedCount(), 100u);
}

TEST_F(OVControllerSendPathsTest, LlrpSendLeavesWithoutItsStartCodeOrReportsNothingLeft) {
  auto controller = makeController();
  fakes::FakeUdpSocket& socket = llrpSocket(*controller);
  const AcnCid cid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  monotonic = 9'000'000'000;
  socket.sent.clear();
  EXPECT_EQ(controller->sendLlrpRdm(kNode, cid, 0x01020304, frameWithStartCode(), "ok"),
            9'000'000'000);
  ASSERT_EQ(socket.sent.size(), 1u);
  const std::vector<uint8_t>& datagram = socket.sent[0].data;
  EXPECT_EQ(socket.sent[0].destination, IPv4::fromOctets(239, 255, 250, 133));
  // The RDM bytes close the datagram, from the sub-start code on.
  ASSERT_GE(datagram.size(), kRdmWithoutStartCode.size());
  EXPECT_TRUE(std::equal(kRdmWithoutStartCode.begin(), kRdmWithoutStartCode.end(),
                         datagram.end() - kRdmWithoutStartCode.size()));
  EXPECT_NE(std::search(datagram.begin(), datagram.end(), cid.begin(), cid.end()), datagram.end());

  // Every send refused, the one without a link too: nothing left, so the sender moves on.
  socket.sendResult = false;
  log.take();
  EXPECT_EQ(controller->sendLlrpRdm(kNode, cid, 1, frameWithStartCode(), "lost"), 0);
  const auto records = eventRecords(log, kLlrpEvent);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(status(records[0]), "failed");
  EXPECT_EQ(records[0].line.value("request_id", ""), "lost");
  EXPECT_EQ(text(records[0]), "sendLlrpRdm failed: no datagram sent");

  socket.sendResult = true;
  EXPECT_EQ(controller->sendLlrpRdm(kNode, cid, 1, {}, "empty"), 0) << "an empty frame";
}

TEST_F(OVControllerSendPathsTest, LlrpSendGoesOutOnEveryUsableLinkElseOnceWithoutOne) {
  auto& second =
      links.addLink("eth-b", IPv4::fromOctets(10, 1, 0, 1), IPv4::fromOctets(255, 255, 0, 0));
  auto& unaddressed = links.addLink("eth-none", IPv4(), IPv4::fromOctets(255, 255, 255, 0));
  auto& broadcast = links.addLink("eth-all", IPv4::fromOctets(255, 255, 255, 255),
                                  IPv4::fromOctets(255, 255, 255, 0));
  auto& maskless = links.addLink("eth-mask", IPv4::fromOctets(10, 2, 0, 1), IPv4());
  auto controller = makeController();
  fakes::FakeUdpSocket& socket = llrpSocket(*controller);
  socket.sent.clear();
  EXPECT_NE(controller->sendLlrpRdm(kNode, AcnCid{}, 1, frameWithStartCode(), ""), 0);
  std::vector<OVNetworkLinkInterface*> used;
  for (const fakes::SentPacket& packet : socket.sent) used.push_back(packet.link);
  EXPECT_EQ(used, (std::vector<OVNetworkLinkInterface*>{link, &second}));

  for (OVNetworkLinkInterface* usable : {link, static_cast<OVNetworkLinkInterface*>(&second)}) {
    links.disable(usable);
  }
  socket.sent.clear();
  EXPECT_NE(controller->sendLlrpRdm(kNode, AcnCid{}, 2, frameWithStartCode(), ""), 0);
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(socket.sent[0].link, nullptr);
  (void)unaddressed, (void)broadcast, (void)maskless;
}

TEST_F(OVControllerSendPathsTest, SignetSendsGoToTheSupportWhenThereIsOne) {
  {
    auto controller = makeController();
    ASSERT_NE(signet, nullptr);
    const RdmUid uid(0x7a70, 0x10);
    const std::vector<uint8_t> frame = frameWithStartCode();
    EXPECT_TRUE(controller->sendSignetRdm(uid, frame, 42, 1500));
    ASSERT_EQ(signet->sends.size(), 1u);
    EXPECT_EQ(signet->sends[0].uid, uid);
    EXPECT_EQ(signet->sends[0].frame, frame);
    EXPECT_EQ(signet->sends[0].sequence, 42);
    EXPECT_EQ(signet->sends[0].timeoutMs, 1500u);
    int completions = 0;
    ovcontroller::signet_support::SignetSetRequest write;
    write.endpoint = 3;
    EXPECT_TRUE(
        controller->sendSignetRequest(write, [&](bool, const std::string&) { ++completions; }));
    EXPECT_EQ(signet->requests, std::vector<uint16_t>{3});
    EXPECT_EQ(completions, 1);
    signet->accept = false;
    EXPECT_FALSE(controller->sendSignetRdm(uid, frame, 43, 1500));
  }
  signet = nullptr;
  auto without = makeController(false);
  int completions = 0;
  EXPECT_FALSE(without->sendSignetRequest({}, [&](bool, const std::string&) { ++completions; }));
  EXPECT_FALSE(without->sendSignetRdm(RdmUid(1, 2), frameWithStartCode(), 1, 1000));
  EXPECT_EQ(completions, 0);
}

TEST_F(OVControllerSendPathsTest, NumberSeriesStartWhereTheProtocolsWantThemAndWrap) {
  auto controller = makeController();
  EXPECT_EQ(controller->nextSignetSequence(), 1);
  EXPECT_EQ(controller->nextSignetSequence(), 2);
  EXPECT_EQ(controller->nextLlrpTransaction(), 0u);
  EXPECT_EQ(controller->nextLlrpTransaction(), 1u);
  for (int i = 3; i < 65536; ++i) controller->nextSignetSequence();
  EXPECT_EQ(controller->nextSignetSequence(), 0) << "16 bits wrap";
}

TEST_F(OVControllerSendPathsTest, SignetPollsOfTheTickDrawTheSameSequence) {
  auto controller = makeController();
  ASSERT_NE(signet, nullptr);
  const RdmUid uid(0x7a70, 0x20);
  EXPECT_EQ(controller->nextSignetSequence(), 1) << "a gateway send draws first";
  controller->pollManager().ensurePoller(uid, false, false, true);
  controller->tick();
  ASSERT_EQ(signet->pollSends.size(), 1u);
  EXPECT_EQ(signet->pollSends[0].uid, uid);
  EXPECT_EQ(signet->pollSends[0].sequence, 2);
  EXPECT_EQ(controller->nextSignetSequence(), 3);
}

}  // namespace
