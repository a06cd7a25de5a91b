// The controller's RDM polling over the socket layer's fakes: the GET requests the pollers
// ask for, their Art-RDM and LLRP sends, the answers of every transport reaching the pollers
// and the sensor history, and the ArtRdm intake hook.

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
using DuePoll = OVPollManager::DuePoll;

constexpr int64_t kStartMicros = 1'700'000'000'000'000;
constexpr int64_t kMonotonic = 5'000'000'000;
const IPv4 kPolledNodeA = IPv4::fromOctets(10, 0, 0, 5);
const IPv4 kPolledNodeB = IPv4::fromOctets(10, 0, 0, 6);
const RdmUid kBehindA1(0x7A70, 0x101);
const RdmUid kBehindA2(0x7A70, 0x102);
const RdmUid kBehindA3(0x7A70, 0x103);
const RdmUid kBehindB(0x7A70, 0x201);
const RdmUid kPolledUnrouted(0x7A70, 0x999);

class ScriptedTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{kStartMicros};
};

class OVControllerRdmPollsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OVPollManager::resetRegistrationLogging();
    links.addLink("eth-test", IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
    controller = std::make_unique<OVController>(
        controller_test::fakePlatform(time, factory, [this] { return monotonic.load(); }));
    artNetSocket = static_cast<fakes::FakeUdpSocket*>(controller->socketManager().findSocket(6454));
  }
  void TearDown() override {
    controller.reset();
    tolvex::setHttpClientFactory(nullptr);
  }

  // Art-RDM routes: three devices behind node A (Net 1, Address 0x23), one behind node B.
  void routeDevices() {
    ASSERT_NE(artNetSocket, nullptr);
    for (const IPv4 node : {kPolledNodeA, kPolledNodeB}) {
      const ArtPollReplyMembers reply = artnet_test::pollReply({.ip = node});
      artNetSocket->receive(node, std::vector<uint8_t>(reply.data.begin(), reply.data.end()));
    }
    artNetSocket->receive(kPolledNodeA,
                          artnet_test::todData({.net = 1, .address = 0x23, .uidTotal = 3},
                                               {kBehindA1, kBehindA2, kBehindA3}));
    artNetSocket->receive(kPolledNodeB, artnet_test::todData({.uidTotal = 1}, {kBehindB}));
    ASSERT_TRUE(controller->artNet().nodeTable().hasTodEntry(kBehindA1));
    ASSERT_TRUE(controller->artNet().nodeTable().hasTodEntry(kBehindB));
  }

  std::vector<uint8_t> build(const DuePoll& poll) {
    std::array<uint8_t, 257> buffer{};
    const std::span<uint8_t> frame = controller->buildRdmGetRequest(poll, buffer);
    return {frame.begin(), frame.end()};
  }

  // The send time the device's poller was told, from its request in flight.
  std::optional<int64_t> sentAt(const RdmUid& uid) {
    std::optional<int64_t> at;
    controller->pollManager().withPoller(uid, [&](const OVRdmFieldPoller& p) {
      if (p.inFlightRequest())
        at = p.inFlightRequest()->deadline - p.requestTimeoutMs() * 1'000'000;
    });
    return at;
  }

  // One answer of `source` through this controller's RDM engine.
  void answer(const RdmFrame& frame, RdmTransport transport) {
    RdmDispatchResult result;
    controller->rdm().receiveAnswer(frame.message(), result, transport);
  }
  RdmFrame answerOf(const RdmUid& source, uint16_t pid, const std::vector<uint8_t>& data,
                    uint8_t responseType = rdm::RESPONSE_TYPE_ACK) {
    return rdm_test::makeFrame(controller->rdmDevices().localUid(), source,
                               rdm::GET_COMMAND_RESPONSE, pid, data, responseType);
  }

  ScriptedTime time;
  std::atomic<int64_t> monotonic{kMonotonic};
  fakes::FakeUdpSocketFactory factory;
  fakes::FakeLinkManager links;
  mx::test::CapturedLogLines log;
  std::unique_ptr<OVController> controller;
  fakes::FakeUdpSocket* artNetSocket = nullptr;
};

TEST_F(OVControllerRdmPollsTest, RequestBytesOfEveryPolledPid) {
  struct Row {
    uint16_t pid;
    std::optional<uint32_t> argument;
    std::vector<uint8_t> data;
  };
  const std::vector<Row> rows = {
      {rdm::QUEUED_MESSAGE, {}, {0x04}},
      {rdm::DEVICE_INFO, {}, {}},
      {rdm::PRODUCT_DETAIL_ID_LIST, {}, {}},
      {rdm::DEVICE_MODEL_DESCRIPTION, {}, {}},
      {rdm::MANUFACTURER_LABEL, {}, {}},
      {rdm::DEVICE_LABEL, {}, {}},
      {rdm::FACTORY_DEFAULTS, {}, {}},
      {rdm::LANGUAGE_CAPABILITIES, {}, {}},
      {rdm::SOFTWARE_VERSION_LABEL, {}, {}},
      {rdm::BOOT_SOFTWARE_VERSION_ID, {}, {}},
      {rdm::BOOT_SOFTWARE_VERSION_LABEL, {}, {}},
      {rdm::DMX_PERSONALITY_DESCRIPTION, {}, {0x01}},
      {rdm::DMX_PERSONALITY_DESCRIPTION, 0x1203, {0x03}},
      {rdm::DMX_START_ADDRESS, {}, {}},
      {rdm::SLOT_INFO, {}, {}},
      {rdm::SLOT_DESCRIPTION, {}, {0x00, 0x00}},
      {rdm::SLOT_DESCRIPTION, 0x12345, {0x23, 0x45}},
      {rdm::DEFAULT_SLOT_VALUE, {}, {}},
      {rdm::SENSOR_DEFINITION, {}, {0x00}},
      {rdm::SENSOR_DEFINITION, 7, {0x07}},
      {rdm::SENSOR_VALUE, {}, {0x00}},
      {rdm::SENSOR_VALUE, 3, {0x03}},
      {rdm::DEVICE_HOURS, {}, {}},
      {rdm::LAMP_HOURS, {}, {}},
      {rdm::LAMP_STRIKES, {}, {}},
      {rdm::LAMP_STATE, {}, {}},
      {rdm::LAMP_ON_MODE, {}, {}},
      {rdm::DEVICE_POWER_CYCLES, {}, {}},
      {rdm::LIST_INTERFACES, {}, {}},
      {rdm::INTERFACE_LABEL, {}, {0, 0, 0, 1}},
      {rdm::INTERFACE_LABEL, 0x01020304, {1, 2, 3, 4}},
      {rdm::INTERFACE_HARDWARE_ADDRESS_TYPE1, {}, {0, 0, 0, 1}},
      {rdm::IPV4_DHCP_MODE, {}, {0, 0, 0, 1}},
      {rdm::IPV4_CURRENT_ADDRESS, {}, {0, 0, 0, 1}},
      {rdm::DNS_HOSTNAME, {}, {}},
      {rdm::IDENTIFY_DEVICE, {}, {}},
  };
  const RdmUid local = controller->rdmDevices().localUid();
  const RdmUid target(0x1234, 0x56789ABC);
  for (const Row& row : rows) {
    SCOPED_TRACE(rdmParameterName(rdm::RDMParameterID(row.pid)) +
                 (row.argument ? " with argument" : ""));
    const uint8_t transaction = controller->rdm().transactionNumber();
    const std::vector<uint8_t> frame = build({target, 0, row.pid, row.argument});
    const size_t n = row.data.size();
    ASSERT_EQ(frame.size(), 26 + n);
    std::vector<uint8_t> expected = {0xCC,
                                     0x01,
                                     uint8_t(24 + n),
                                     0x12,
                                     0x34,
                                     0x56,
                                     0x78,
                                     0x9A,
                                     0xBC,
                                     uint8_t(local.manufacturerId >> 8),
                                     uint8_t(local.manufacturerId),
                                     uint8_t(local.deviceId >> 24),
                                     uint8_t(local.deviceId >> 16),
                                     uint8_t(local.deviceId >> 8),
                                     uint8_t(local.deviceId),
                                     transaction,
                                     0x01,
                                     0x00,
                                     0x00,
                                     0x00,
                                     0x20,
                                     uint8_t(row.pid >> 8),
                                     uint8_t(row.pid),
                                     uint8_t(n)};
    expected.insert(expected.end(), row.data.begin(), row.data.end());
    uint16_t sum = 0;
    for (uint8_t b : expected) sum = uint16_t(sum + b);
    expected.push_back(uint8_t(sum >> 8));
    expected.push_back(uint8_t(sum));
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(controller->rdm().transactionNumber(), uint8_t(transaction + 1));
  }
}

TEST_F(OVControllerRdmPollsTest, RefusedRequestsAndTheSharedCounter) {
  const RdmUid target(0x1234, 1);
  const uint8_t before = controller->rdm().transactionNumber();
  EXPECT_TRUE(build({target, 0, rdm::SUPPORTED_PARAMETERS, {}}).empty());
  EXPECT_EQ(controller->rdm().transactionNumber(), before) << "a refusal counts nothing";

  // The counter wraps and is the one the engine's other request writers use.
  for (int i = 0; i < 255; ++i) ASSERT_FALSE(build({target, 0, rdm::DEVICE_INFO, {}}).empty());
  EXPECT_EQ(controller->rdm().transactionNumber(), uint8_t(before + 255));
  std::array<uint8_t, 257> buffer{};
  const auto other =
      controller->rdm().writeRequest(target, buffer, rdm::GET_COMMAND, rdm::DEVICE_LABEL, {});
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other[15], uint8_t(before + 255));
  EXPECT_EQ(build({target, 0, rdm::DEVICE_INFO, {}})[15], before);

  controller->rdm().setQueriesEnabled(false);
  EXPECT_TRUE(build({target, 0, rdm::DEVICE_INFO, {}}).empty());
  EXPECT_TRUE(build({target, 0, rdm::QUEUED_MESSAGE, {}}).empty());
  controller->rdm().setQueriesEnabled(true);
  controller->rdm().setMode(ProtocolMode::Disabled);
  EXPECT_TRUE(build({target, 0, rdm::DEVICE_INFO, {}}).empty());
}

TEST_F(OVControllerRdmPollsTest, ArtRdmPollsBehindOneNodeLeave250MsApart) {
  routeDevices();
  time.micros += 1'000'000;  // past the spacing the route set-up's own packets hold
  const uint64_t now = controller->artNet().scheduler().now();
  const size_t queuedBefore = controller->artNet().scheduler().queuedCount();
  controller->sendDueArtRdmPolls({{kBehindA1, 0, rdm::DEVICE_INFO, {}},
                                  {kBehindA2, 0, rdm::DEVICE_INFO, {}},
                                  {kBehindA3, 1, rdm::DEVICE_INFO, {}},  // LLRP: not this step
                                  {kBehindA3, 0, rdm::SENSOR_VALUE, {}},
                                  {kPolledUnrouted, 0, rdm::DEVICE_INFO, {}},
                                  {kBehindB, 0, rdm::DEVICE_INFO, {}}});
  std::map<uint32_t, std::vector<uint64_t>> offsets;
  std::vector<std::vector<uint8_t>> toA;
  for (const auto& [at, packet] : controller->artNet().scheduler().queuedPackets()) {
    if (packet.bytes().size() < 25 || packet.data[9] != 0x83) continue;  // ArtRdm only
    offsets[packet.destination.value()].push_back(at - now);
    if (packet.destination == kPolledNodeA)
      toA.emplace_back(packet.bytes().begin(), packet.bytes().end());
  }
  EXPECT_EQ(controller->artNet().scheduler().queuedCount() - queuedBefore, 4u);
  EXPECT_EQ(offsets[kPolledNodeA.value()], (std::vector<uint64_t>{0, 250'000, 500'000}));
  EXPECT_EQ(offsets[kPolledNodeB.value()], (std::vector<uint64_t>{0}));
  ASSERT_EQ(toA.size(), 3u);
  EXPECT_EQ(toA[0][21], 1);     // Net
  EXPECT_EQ(toA[0][23], 0x23);  // Address
  EXPECT_EQ(toA[0][24], 0x01) << "the frame without its start code";
  EXPECT_EQ(toA[2][25], 25) << "SENSOR_VALUE for sensor 0";

  EXPECT_EQ(sentAt(kBehindA1), kMonotonic);
  EXPECT_EQ(sentAt(kBehindA2), kMonotonic + 250'000'000);
  EXPECT_EQ(sentAt(kBehindA3), kMonotonic + 500'000'000);
  EXPECT_EQ(sentAt(kBehindB), kMonotonic);
}

TEST_F(OVControllerRdmPollsTest, ArtRdmPollsStopWhenPassiveAndWaitWhileTheQueueIsHalfFull) {
  routeDevices();
  ArtNetScheduler& scheduler = controller->artNet().scheduler();
  controller->artNet().setMode(ProtocolMode::Passive);
  const size_t queued = scheduler.queuedCount();
  controller->sendDueArtRdmPolls({{kBehindA1, 0, rdm::DEVICE_INFO, {}}});
  EXPECT_EQ(scheduler.queuedCount(), queued);
  EXPECT_FALSE(sentAt(kBehindA1));

  controller->artNet().setMode(ProtocolMode::Active);
  controller->rdm().setQueriesEnabled(false);
  controller->sendDueArtRdmPolls({{kBehindA1, 0, rdm::DEVICE_INFO, {}}});
  EXPECT_EQ(scheduler.queuedCount(), queued);
  EXPECT_FALSE(sentAt(kBehindA1)) << "nothing built, nothing reported";
  controller->rdm().setQueriesEnabled(true);

  // With half the queue taken the polls wait, untold, so their pollers ask again later.
  const std::vector<uint8_t> filler(20, 0);
  while (scheduler.queuedCount() < ArtNetScheduler::MAX_QUEUED_PACKETS / 2 &&
         scheduler.schedule(scheduler.now() + 60'000'000, filler, kPolledNodeB, nullptr)) {
  }
  const size_t halfFull = scheduler.queuedCount();
  controller->sendDueArtRdmPolls(
      {{kBehindA1, 0, rdm::DEVICE_INFO, {}}, {kBehindA2, 0, rdm::DEVICE_INFO, {}}});
  EXPECT_EQ(scheduler.queuedCount(), halfFull);
  EXPECT_FALSE(sentAt(kBehindA1));
  EXPECT_FALSE(sentAt(kBehindA2));
}

// A few hundred devices due in one tick would fill the Art-Net queue and push out the
// table-of-devices upkeep of the other nodes: the polls take half of it, the rest stays free.
TEST_F(OVControllerRdmPollsTest, PollsOfManyDevicesLeaveHalfTheQueueFree) {
  routeDevices();
  std::vector<RdmUid> many;
  for (uint32_t i = 0; i < 80; ++i) many.emplace_back(0x7A70, 0x300 + i);
  artNetSocket->receive(kPolledNodeB, artnet_test::todData({.uidTotal = 80}, many));
  ArtNetScheduler& scheduler = controller->artNet().scheduler();
  const size_t before = scheduler.queuedCount();
  ASSERT_LT(before, ArtNetScheduler::MAX_QUEUED_PACKETS / 2);
  std::vector<DuePoll> due;
  for (const RdmUid& uid : many) due.push_back({uid, 0, rdm::DEVICE_INFO, {}});
  controller->sendDueArtRdmPolls(due);
  EXPECT_EQ(scheduler.queuedCount(), ArtNetScheduler::MAX_QUEUED_PACKETS / 2);
  size_t told = 0;
  for (const RdmUid& uid : many) told += sentAt(uid) ? 1 : 0;
  EXPECT_EQ(told, ArtNetScheduler::MAX_QUEUED_PACKETS / 2 - before);

  controller->artNet().nodeTable().sendTodRequest(kPolledNodeA);
  EXPECT_EQ(scheduler.queuedCount(), ArtNetScheduler::MAX_QUEUED_PACKETS / 2 + 1);
}

TEST_F(OVControllerRdmPollsTest, LlrpPollsDrawTheControllersTransactionSeries) {
  const AcnCid cid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  OV::LLRP::LlrpDeviceManager& targets = controller->llrp().targetTable();
  targets.withLock([&] {
    bool inserted = false;
    OV::LLRP::LlrpRemoteDevice* target = targets.getOrInsertRemoteDevice(kBehindB, inserted);
    target->uid = kBehindB;
    target->cid = cid;
    target->ipv4 = kPolledNodeB;
  });
  controller->pollManager().ensurePoller(kBehindB, false, true, std::nullopt);
  auto* llrp = static_cast<fakes::FakeUdpSocket*>(controller->socketManager().findSocket(5569));
  ASSERT_NE(llrp, nullptr);
  llrp->sent.clear();

  EXPECT_EQ(controller->nextLlrpTransaction(), 0u) << "a gateway send draws first";
  const uint8_t rdmBefore = controller->rdm().transactionNumber();
  monotonic = kMonotonic + 7;
  controller->sendDueLlrpPolls(
      {{kPolledUnrouted, 1, rdm::DEVICE_INFO, {}}, {kBehindB, 1, rdm::DEVICE_INFO, {}}});
  ASSERT_EQ(llrp->sent.size(), 1u);
  const std::vector<uint8_t>& datagram = llrp->sent[0].data;
  // The 25 RDM bytes close the datagram behind the RDM command PDU's flags, length and start
  // code; the LLRP transaction number sits just before that PDU.
  ASSERT_GE(datagram.size(), 33u);
  const size_t at = datagram.size() - 25 - 4 - 4;
  const uint32_t transaction = uint32_t(datagram[at]) << 24 | uint32_t(datagram[at + 1]) << 16 |
                               uint32_t(datagram[at + 2]) << 8 | datagram[at + 3];
  EXPECT_EQ(transaction, 1u) << "the target-less entry drew no number";
  EXPECT_EQ(controller->nextLlrpTransaction(), 2u);
  EXPECT_EQ(controller->rdm().transactionNumber(), uint8_t(rdmBefore + 1))
      << "only the entry with a target was built";
  EXPECT_EQ(sentAt(kBehindB), kMonotonic + 7);
}

TEST_F(OVControllerRdmPollsTest, AnswersReachThePollerWithTheirKindDelayAndFollowUps) {
  controller->pollManager().ensurePoller(kPolledUnrouted, false, false, true);
  const auto delays = [&] {
    std::vector<std::string> out;
    for (const auto& r : eventRecords(log, "protocol.rdm.ack_timer"))
      out.push_back(r.field("delayMs"));
    return out;
  };
  answer(answerOf(kPolledUnrouted, rdm::DEVICE_LABEL, {0x00, 0x05}, rdm::RESPONSE_TYPE_ACK_TIMER),
         RdmTransport::SIGNET);
  answer(answerOf(kPolledUnrouted, rdm::DEVICE_LABEL, {0x00}, rdm::RESPONSE_TYPE_ACK_TIMER),
         RdmTransport::SIGNET);
  // 0x0005 x 100 ms + 200 ms; a single data byte carries no estimate (the poller's time-out).
  EXPECT_EQ(delays(), (std::vector<std::string>{"700", "2000"}));

  answer(answerOf(kPolledUnrouted, rdm::DEVICE_INFO, {0x00, 0x02}, rdm::RESPONSE_TYPE_NACK_REASON),
         RdmTransport::ART_RDM);
  controller->pollManager().withPoller(
      kPolledUnrouted, [](const OVRdmFieldPoller& p) { EXPECT_FALSE(p.deviceInfoReceived()); });

  // DEVICE_INFO: protocol 1.0, model, category, software, footprint, personality 1 of 3,
  // start address, sub-devices 0, sensors 4.
  answer(answerOf(kPolledUnrouted, rdm::DEVICE_INFO,
                  {0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0, 0, 0, 1, 0, 4, 1, 3, 0, 1, 0, 0, 4}),
         RdmTransport::ART_RDM);
  controller->pollManager().withPoller(kPolledUnrouted, [](const OVRdmFieldPoller& p) {
    EXPECT_TRUE(p.deviceInfoReceived());
    EXPECT_TRUE(p.entryConfig({rdm::SENSOR_VALUE, 3u}));
  });

  // SLOT_INFO with the 46 slots an answer can carry: one entry per slot offset follows.
  std::vector<uint8_t> slots;
  for (uint16_t i = 0; i < 46; ++i)
    slots.insert(slots.end(), {uint8_t(i >> 8), uint8_t(i), 0, 0, 1});
  answer(answerOf(kPolledUnrouted, rdm::SLOT_INFO, slots), RdmTransport::ART_RDM);
  size_t slotEntries = 0;
  controller->pollManager().withPoller(kPolledUnrouted, [&](const OVRdmFieldPoller& p) {
    p.forEachEntry([&](const PollKey& key, const PollEntryConfig&, const PollEntryState&) {
      slotEntries += key.pid == rdm::SLOT_DESCRIPTION;
    });
  });
  EXPECT_EQ(slotEntries, 46u);
}

TEST_F(OVControllerRdmPollsTest, SensorValuesAreRecordedScaledByTheirPrefix) {
  const struct {
    uint8_t prefix;
    double value;
  } rows[] = {{0x13, 12000.0}, {0x00, 12.0}, {0x0B, 12.0}, {0x01, 12 * 0.1}};
  uint8_t sensor = 3;
  for (const auto& row : rows) {
    SCOPED_TRACE(int(row.prefix));
    // SENSOR_DEFINITION: sensor, type, unit, prefix, ranges, recorded support, description.
    answer(answerOf(kPolledUnrouted, rdm::SENSOR_DEFINITION,
                    {sensor, 0, 1, row.prefix, 0, 0, 0, 100, 0, 0, 0, 100, 3, 'T'}),
           RdmTransport::LLRP);
    time.micros += 1;
    answer(answerOf(kPolledUnrouted, rdm::SENSOR_VALUE, {sensor, 0, 12, 0, 1, 0, 20, 0, 5}),
           RdmTransport::LLRP);
    const auto history = controller->pollManager().sensorHistory(kPolledUnrouted, sensor);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_DOUBLE_EQ(history[0].value, row.value);
    EXPECT_EQ(history[0].present, 12);
    EXPECT_EQ(history[0].lowest, 1);
    EXPECT_EQ(history[0].highest, 20);
    EXPECT_EQ(history[0].recorded, 5);
    EXPECT_EQ(history[0].time, time.micros.load() * 10) << "the platform clock in 100 ns";
    ++sensor;
  }
}

}  // namespace
