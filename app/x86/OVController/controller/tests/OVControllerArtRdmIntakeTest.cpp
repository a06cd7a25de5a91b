// The controller's ArtRdm intake hook and its RDM answer listener over the socket layer's
// fakes: the drops it logs and the ones it keeps silent, dispatch into the controller's own
// engine, the reply to a request for the controller, and random frames under the sanitizers.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "ArtNetTestPackets.h"
#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "ControllerTestPlatform.h"
#include "OVController.h"
#include "RdmTestSupport.h"
#include "SocketLayerFakes.h"

namespace {

using controller_test::eventRecords;

const IPv4 kNodeA = IPv4::fromOctets(10, 0, 0, 5);
const IPv4 kNodeB = IPv4::fromOctets(10, 0, 0, 6);
const IPv4 kConsole = IPv4::fromOctets(10, 0, 0, 9);
const RdmUid kRouted(0x7A70, 0x101);
const RdmUid kUnrouted(0x7A70, 0x999);
const ArtNetUniverseAddress kPortAddress{0x0123};  // Net 1, Address 0x23

class IntakeFixedTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{1'700'000'000'000'000};
};

class OVControllerArtRdmIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    links.addLink("eth-test", IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
    controller = std::make_unique<OVController>(
        controller_test::fakePlatform(time, factory, [] { return int64_t(5'000'000'000); }));
    auto* socket = static_cast<fakes::FakeUdpSocket*>(controller->socketManager().findSocket(6454));
    ASSERT_NE(socket, nullptr);
    const ArtPollReplyMembers reply = artnet_test::pollReply({.ip = kNodeA});
    socket->receive(kNodeA, std::vector<uint8_t>(reply.data.begin(), reply.data.end()));
    socket->receive(kNodeA, artnet_test::todData({.uidTotal = 1}, {kRouted}));
    ASSERT_TRUE(controller->artNet().nodeTable().hasTodEntry(kRouted));
    log.take();
  }
  void TearDown() override {
    controller.reset();
    tolvex::setHttpClientFactory(nullptr);
  }

  // The RdmPacket field of an ArtRdm: the frame without its start code.
  static std::vector<uint8_t> payload(const RdmFrame& frame) {
    return {frame.bytes.begin() + 1, frame.bytes.begin() + frame.validLength()};
  }
  void deliver(const std::vector<uint8_t>& rdm, IPv4 sender) {
    controller->artNet().deviceInfoManager().rdmCommandReceived(rdm, sender, kPortAddress, nullptr);
  }
  RdmFrame answerFrom(const RdmUid& source, uint16_t pid, const std::vector<uint8_t>& data) {
    return rdm_test::makeFrame(controller->rdmDevices().localUid(), source,
                               rdm::GET_COMMAND_RESPONSE, pid, data);
  }
  int64_t lastSeen(const RdmUid& uid) {
    const auto record = controller->rdmDevices().copyRemoteDevice(uid);
    return record ? record->lastSeen : -1;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> events;
    for (const auto& record : log.records()) {
      if (!record.structured || record.severity != OVLogging::Severity::warning) continue;
      const auto line = nlohmann::ordered_json::parse(record.message, nullptr, false);
      if (!line.is_discarded()) events.push_back(line.value("event", ""));
    }
    return events;
  }
  std::vector<ArtNetScheduler::ScheduledPacket> artRdmTo(IPv4 destination) {
    std::vector<ArtNetScheduler::ScheduledPacket> out;
    for (const auto& [at, packet] : controller->artNet().scheduler().queuedPackets())
      if (packet.destination == destination && packet.data[9] == 0x83) out.push_back(packet);
    return out;
  }

  IntakeFixedTime time;
  fakes::FakeUdpSocketFactory factory;
  fakes::FakeLinkManager links;
  mx::test::CapturedLogLines log;
  std::unique_ptr<OVController> controller;
};

TEST_F(OVControllerArtRdmIntakeTest, AnswersFromTheRoutingNodeOnly) {
  const std::vector<uint8_t> label = rdm_test::labelBytes("Front");
  const int64_t routedBefore = lastSeen(kRouted);
  deliver(payload(answerFrom(kRouted, rdm::DEVICE_LABEL, label)), kNodeB);
  const auto unexpected = eventRecords(log, "controller.artrdm.unexpected_sender");
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0].field("uid"), "7a70:101");
  EXPECT_EQ(unexpected[0].field("sender"), "10.0.0.6");
  EXPECT_EQ(unexpected[0].field("expected"), "10.0.0.5");
  EXPECT_EQ(lastSeen(kRouted), routedBefore) << "not dispatched";

  deliver(payload(answerFrom(kRouted, rdm::DEVICE_LABEL, label)), kNodeA);
  EXPECT_EQ(lastSeen(kRouted), time.micros.load());
  // A UID without a route is taken from any sender.
  deliver(payload(answerFrom(kUnrouted, rdm::DEVICE_LABEL, label)), kNodeB);
  EXPECT_EQ(lastSeen(kUnrouted), time.micros.load());
  const auto record = controller->rdmDevices().copyRemoteDevice(kUnrouted);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, 1);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"controller.artrdm.unexpected_sender"}));
}

TEST_F(OVControllerArtRdmIntakeTest, DropsAndErrors) {
  const RdmFrame longest = answerFrom(kUnrouted, rdm::DEVICE_LABEL, std::vector<uint8_t>(231, 'x'));
  ASSERT_EQ(payload(longest).size(), 256u);
  std::vector<uint8_t> tooLong = payload(longest);
  tooLong.push_back(0);
  RdmFrame badChecksum = answerFrom(kUnrouted, rdm::DEVICE_LABEL, rdm_test::labelBytes("x"));
  badChecksum[badChecksum.validLength() - 1] ^= 0xFF;

  const struct {
    const char* what;
    std::function<void()> set;
    std::vector<uint8_t> rdm;
    std::vector<std::string> logged;
  } rows[] = {
      {"256 bytes are taken", [] {}, payload(longest), {}},
      {"257 bytes are refused", [] {}, tooLong, {"controller.artrdm.invalid_payload"}},
      {"no bytes are refused", [] {}, {}, {"controller.artrdm.invalid_payload"}},
      {"a bad checksum is a dispatch error",
       [] {},
       payload(badChecksum),
       {"controller.rdm.response_error"}},
      {"paused: silent", [this] { controller->suspendTickMonitoring(); }, tooLong, {}},
      {"RDM disabled: silent",
       [this] { controller->rdm().setMode(ProtocolMode::Disabled); },
       tooLong,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.set();
    log.take();
    deliver(row.rdm, kNodeB);
    EXPECT_EQ(warnings(), row.logged);
    if (row.logged == std::vector<std::string>{"controller.artrdm.invalid_payload"}) {
      EXPECT_EQ(eventRecords(log, row.logged[0])[0].field("size"), std::to_string(row.rdm.size()));
    }
    if (row.logged == std::vector<std::string>{"controller.rdm.response_error"}) {
      EXPECT_EQ(eventRecords(log, row.logged[0])[0].field("error"), "1");
    }
    controller->resumeTickMonitoring();
    controller->rdm().setMode(ProtocolMode::Active);
  }
}

TEST_F(OVControllerArtRdmIntakeTest, WithoutSchedulerNothingLeavesAndItSaysSo) {
  OVControllerArtNetDeviceInfoManager bare{ArtNetDeviceInfo()};
  std::atomic<bool> paused{false};
  bare.setPausedFlag(&paused);
  const std::vector<uint8_t> rdm = payload(answerFrom(kUnrouted, rdm::DEVICE_LABEL, {'a'}));
  bare.rdmCommandReceived(rdm, kNodeB, kPortAddress, nullptr);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"controller.artrdm.no_scheduler"}))
      << "no engine yet: nothing dispatched";
  EXPECT_EQ(lastSeen(kUnrouted), -1);
  bare.setRdmEngine(&controller->rdm(),
                    [this] { return controller->rdm().getMode() != ProtocolMode::Disabled; });
  controller->rdm().setMode(ProtocolMode::Disabled);
  log.take();
  bare.rdmCommandReceived(rdm, kNodeB, kPortAddress, nullptr);
  EXPECT_TRUE(warnings().empty()) << "RDM disabled: silent even without a scheduler";
  controller->rdm().setMode(ProtocolMode::Active);
  paused = true;
  bare.rdmCommandReceived(rdm, kNodeB, kPortAddress, nullptr);
  EXPECT_TRUE(warnings().empty()) << "paused: silent";
  paused = false;
  bare.rdmCommandReceived(rdm, kNodeB, kPortAddress, nullptr);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"controller.artrdm.no_scheduler"}));
  EXPECT_EQ(lastSeen(kUnrouted), time.micros.load()) << "dispatched all the same";
}

TEST_F(OVControllerArtRdmIntakeTest, ARequestForTheControllerIsAnsweredAsArtRdm) {
  const RdmUid local = controller->rdmDevices().localUid();
  const RdmFrame request = rdm_test::makeFrame(local, RdmUid(0x4D43, 7), rdm::GET_COMMAND,
                                               rdm::DEVICE_INFO, {}, rdm::RDM_PORT_ID, 0x31);
  deliver(payload(request), kConsole);
  const auto sent = artRdmTo(kConsole);
  ASSERT_EQ(sent.size(), 1u);
  const auto bytes = sent[0].bytes();
  EXPECT_EQ(bytes[21], 1);     // Net
  EXPECT_EQ(bytes[23], 0x23);  // Address
  RdmFrame reply;
  reply[0] = rdm::RDM_START_CODE;
  std::copy(bytes.begin() + 24, bytes.end(), reply.bytes.begin() + 1);
  EXPECT_EQ(bytes.size(), 24 + reply.validLength() - 1);
  EXPECT_TRUE(isRdmChecksumValid(reply));
  EXPECT_EQ(reply.sourceUid(), local);
  EXPECT_EQ(reply.destinationUid(), RdmUid(0x4D43, 7));
  EXPECT_EQ(reply.commandClass(), rdm::GET_COMMAND_RESPONSE);
  EXPECT_EQ(reply.transactionNumber(), 0x31);

  // A request for another device is not this controller's to answer.
  deliver(payload(rdm_test::makeFrame(RdmUid(1, 2), RdmUid(0x4D43, 7), rdm::GET_COMMAND,
                                      rdm::DEVICE_INFO, {}, rdm::RDM_PORT_ID)),
          kConsole);
  EXPECT_EQ(artRdmTo(kConsole).size(), 1u);
}

// Random and cut frames through the hook and straight into the answer listener, on every
// transport: nothing read past what arrived, nothing crashes.
TEST_F(OVControllerArtRdmIntakeTest, RandomAndShortFramesFindNoFault) {
  rdm_test::QuietLog quiet;
  controller->pollManager().ensurePoller(kUnrouted, true, true, true);
  std::mt19937 random(20261217);
  const RdmUid local = controller->rdmDevices().localUid();
  const uint16_t pids[] = {rdm::DEVICE_INFO, rdm::SENSOR_VALUE,    rdm::SENSOR_DEFINITION,
                           rdm::SLOT_INFO,   rdm::LIST_INTERFACES, rdm::DEVICE_LABEL};
  for (int i = 0; i < 3000; ++i) {
    const size_t dataLength = random() % 40;
    std::vector<uint8_t> data(dataLength);
    for (uint8_t& b : data) b = uint8_t(random());
    RdmFrame frame = rdm_test::makeFrame(local, kUnrouted, rdm::GET_COMMAND_RESPONSE,
                                         pids[random() % 6], data, uint8_t(random() % 5));
    // Now and then a lying length, PDL or a random byte anywhere.
    switch (random() % 4) {
      case 0:
        frame[2] = uint8_t(random());
        break;
      case 1:
        frame[23] = uint8_t(random());
        break;
      case 2:
        frame[random() % RdmFrame::size()] = uint8_t(random());
        break;
      default:
        break;
    }
    std::vector<uint8_t> rdm(frame.bytes.begin() + 1, frame.bytes.end());
    rdm.resize(random() % 258);
    deliver(rdm, (random() & 1) ? kNodeA : kNodeB);
    RdmDispatchResult result;
    controller->rdm().dispatcher().handleMembers(frame, result, RdmTransport(random() % 3));
  }
  SUCCEED();
}

// A socket may deliver the moment it opens (a replay's first datagrams are due at once): a
// node's table of responders arriving then already finds the RDM engine.
TEST(OVControllerOpening, ATodDeliveredWhileTheArtNetSocketOpensReachesTheRdmTable) {
  fakes::FakeLinkManager links;
  links.addLink("eth-test", IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  IntakeFixedTime time;
  fakes::FakeUdpSocketFactory factory;
  factory.failOpen = [&](OVNetworkLinkInterface*) -> const char* {
    fakes::FakeUdpSocket* socket = factory.created.back();
    if (socket->opens.back().first != 6454) return nullptr;
    const ArtPollReplyMembers reply = artnet_test::pollReply({.ip = kNodeA});
    socket->receive(kNodeA, std::vector<uint8_t>(reply.data.begin(), reply.data.end()));
    socket->receive(kNodeA, artnet_test::todData({.uidTotal = 1}, {kRouted}));
    return nullptr;
  };
  auto controller = std::make_unique<OVController>(
      controller_test::fakePlatform(time, factory, [] { return int64_t(5'000'000'000); }));
  EXPECT_TRUE(controller->artNet().nodeTable().hasTodEntry(kRouted));
  EXPECT_TRUE(static_cast<bool>(controller->rdmDevices().copyRemoteDevice(kRouted)));
  controller.reset();
  tolvex::setHttpClientFactory(nullptr);
}

}  // namespace
