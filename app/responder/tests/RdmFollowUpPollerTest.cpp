// The Sig-Net RDM follow-up: network SETs refused, ACK_TIMER followed by GET QUEUED_MESSAGE at
// the time the device named, ACK_OVERFLOW by the same GET, one request at a time, and giving
// up when the device falls silent or overflows for ever.

#include <gtest/gtest.h>

#include <deque>

#include "OVConfig.h"
#include "QueuedMessageStore.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmFollowUpPoller.h"

namespace {

constexpr RdmUid kManager{0x4F4C, 0x00000001};
constexpr RdmUid kPolledDevice{0x7FF0, 0x0000002A};
constexpr uint16_t kDeviceLabel = 0x0082;
constexpr uint16_t kQueuedMessage = 0x0020;
constexpr uint16_t kIpv4StaticAddress = 0x0706;

class StepClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros; }
  void advanceMs(int64_t ms) { micros += ms * 1000; }
  int64_t micros = 5'000'000;
};

// A device whose answers are scripted; every frame it is given is kept.
struct ScriptedDevice {
  std::deque<std::optional<std::vector<uint8_t>>> answers;
  std::vector<RdmFrame> seen;

  std::optional<std::vector<uint8_t>> operator()(std::span<const uint8_t> frame) {
    RdmFrame copy;
    std::copy(frame.begin(), frame.end(), copy.bytes.begin());
    seen.push_back(copy);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

std::vector<uint8_t> responseTo(std::span<const uint8_t> requestBytes, uint8_t type,
                                std::vector<uint8_t> data = {}) {
  RdmFrame request;
  std::copy(requestBytes.begin(), requestBytes.end(), request.bytes.begin());
  RdmFrame reply;
  makeRdmResponseHeader(reply, request);
  reply[rdm::RDM_OFFSET_PORT_ID] = type;
  reply[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH] = uint8_t(data.size());
  reply[rdm::RDM_OFFSET_MESSAGE_LENGTH] = uint8_t(24 + data.size());
  std::copy(data.begin(), data.end(), reply.bytes.begin() + 24);
  appendRdmChecksum(reply);
  return {reply.message().begin(), reply.message().end()};
}

class RdmFollowUpPollerTest : public ::testing::Test {
 protected:
  RdmFollowUpPollerTest()
      : writer(devices, clock),
        poller(&writer, &clock, [this](std::span<const uint8_t> f) { return device(f); }) {
    poller.setBusyCallback([this](bool busy) { busyCalls.push_back(busy); });
    poller.setFinishedCallback([this] { ++finished; });
    poller.setSendCallback([this](std::span<const uint8_t> bytes) {
      forwarded.emplace_back(bytes.begin(), bytes.end());
      return sendResult;
    });
  }

  std::vector<uint8_t> request(uint8_t commandClass, uint16_t pid, std::vector<uint8_t> data = {}) {
    RdmFrame frame;
    const auto written =
        writer.writeRequest(kPolledDevice, frame.bytes, commandClass, pid, data, kManager, 0);
    return {written.begin(), written.end()};
  }

  void tickAfterMs(int64_t ms) {
    clock.advanceMs(ms);
    poller.tick();
  }

  StepClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager writer;
  ScriptedDevice device;
  RdmFollowUpPoller poller;
  std::vector<bool> busyCalls;
  std::vector<std::vector<uint8_t>> forwarded;
  int finished = 0;
  bool sendResult = true;
};

TEST_F(RdmFollowUpPollerTest, NetworkSetsAreWriteProtectedAndDamagedFramesIgnored) {
  const std::vector<uint8_t> set = request(0x30, kIpv4StaticAddress, {10, 0, 0, 9, 8});
  const auto nack = poller.handleRequest(set);
  ASSERT_TRUE(nack);
  ASSERT_EQ(nack->size(), 28u);
  ASSERT_NE(validRdmFrame(*nack), nullptr);
  RdmFrame reply;
  std::copy(nack->begin(), nack->end(), reply.bytes.begin());
  EXPECT_EQ(reply.destinationUid(), kManager);
  EXPECT_EQ(reply.sourceUid(), kPolledDevice);
  EXPECT_EQ(reply.transactionNumber(), set[rdm::RDM_OFFSET_TRANSACTION_NUMBER]);
  EXPECT_EQ(reply.responseType(), 2);
  EXPECT_EQ(reply.commandClass(), 0x31);
  EXPECT_EQ(reply.parameterId(), kIpv4StaticAddress);
  EXPECT_EQ(readRdmUint16(reply.bytes, 24), 4);
  EXPECT_TRUE(device.seen.empty());

  const std::vector<uint8_t> get = request(0x20, kIpv4StaticAddress, {1, 0, 0, 0});
  device.answers.push_back(responseTo(get, 0, {10, 0, 0, 9, 8}));
  EXPECT_EQ(poller.handleRequest(get), responseTo(get, 0, {10, 0, 0, 9, 8}));
  EXPECT_EQ(device.seen.size(), 1u);

  std::vector<uint8_t> damaged = request(0x20, kDeviceLabel);
  damaged.back() ^= 1;
  std::vector<uint8_t> shortened = request(0x20, kDeviceLabel);
  shortened.pop_back();
  for (const auto& frame : {damaged, shortened, std::vector<uint8_t>(25, 0xCC)})
    EXPECT_EQ(poller.handleRequest(frame), std::nullopt);
  EXPECT_EQ(device.seen.size(), 1u);
  EXPECT_FALSE(poller.following());
}

TEST_F(RdmFollowUpPollerTest, AckTimerIsFollowedByQueuedMessageAtTheNamedTime) {
  const std::vector<uint8_t> set = request(0x30, kDeviceLabel, {'H', 'i'});
  device.answers.push_back(responseTo(set, 1, {0x00, 15}));
  const auto first = poller.handleRequest(set);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[rdm::RDM_OFFSET_PORT_ID], 1);
  EXPECT_EQ(busyCalls, std::vector<bool>{true});
  // One request at a time.
  EXPECT_EQ(poller.handleRequest(request(0x20, kDeviceLabel)), std::nullopt);
  EXPECT_EQ(device.seen.size(), 1u);

  tickAfterMs(1499);
  EXPECT_EQ(device.seen.size(), 1u);
  const std::vector<uint8_t> setAck = responseTo(set, 0);
  device.answers.push_back(setAck);
  tickAfterMs(1);
  ASSERT_EQ(device.seen.size(), 2u);
  const RdmFrame& poll = device.seen.back();
  EXPECT_EQ(poll.commandClass(), 0x20);
  EXPECT_EQ(poll.parameterId(), kQueuedMessage);
  EXPECT_EQ(poll.parameterData().size(), 1u);
  EXPECT_EQ(poll.parameterData()[0], 0x04);
  EXPECT_EQ(poll.sourceUid(), kManager);
  EXPECT_EQ(poll.destinationUid(), kPolledDevice);
  EXPECT_EQ(forwarded, std::vector<std::vector<uint8_t>>{setAck});
  EXPECT_EQ(busyCalls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(poller.following());
  EXPECT_EQ(finished, 0);
}

TEST_F(RdmFollowUpPollerTest, SilenceAndRefusedForwardsRetryUntilTheDeadline) {
  const std::vector<uint8_t> set = request(0x30, kDeviceLabel, {'x'});
  device.answers.push_back(responseTo(set, 1, {0x00, 2}));  // poll in 200 ms
  ASSERT_TRUE(poller.handleRequest(set));
  // The final answer comes, but the node cannot forward it: busy again, fetched again.
  sendResult = false;
  device.answers.push_back(responseTo(set, 0));
  tickAfterMs(200);
  EXPECT_EQ(busyCalls, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(poller.following());
  // Then silence: a poll every 100 ms, given up 2 s after the poll time that was set.
  const size_t before = device.seen.size();
  tickAfterMs(50);
  EXPECT_EQ(device.seen.size(), before);
  tickAfterMs(50);
  EXPECT_EQ(device.seen.size(), before + 1);
  for (int i = 0; i < 18; ++i) tickAfterMs(100);
  EXPECT_EQ(device.seen.size(), before + 19);
  EXPECT_EQ(finished, 0);
  tickAfterMs(99);
  EXPECT_EQ(finished, 0);
  tickAfterMs(1);
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(poller.following());
  EXPECT_EQ(busyCalls.back(), false);
}

TEST_F(RdmFollowUpPollerTest, OverflowRepeatsTheGetAndStopsAtTheLimit) {
  const std::vector<uint8_t> get = request(0x20, 0x0050, {});
  device.answers.push_back(responseTo(get, 3, {1, 2}));
  ASSERT_TRUE(poller.handleRequest(get));
  for (int i = 0; i < 300; ++i) device.answers.push_back(responseTo(get, 3, {3, 4}));
  poller.tick();
  ASSERT_EQ(device.seen.size(), 2u);
  EXPECT_EQ(device.seen.back().parameterId(), 0x0050);
  EXPECT_EQ(device.seen.back().commandClass(), 0x20);
  for (int i = 0; i < 300 && poller.following(); ++i) poller.tick();
  // The first overflow part counts as one; 254 more are fetched.
  EXPECT_EQ(forwarded.size(), 254u);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(busyCalls.front(), true);
  EXPECT_EQ(busyCalls.back(), false);

  // A final part ends it without the finished notice.
  device.answers.clear();
  forwarded.clear();
  device.answers.push_back(responseTo(get, 3));
  device.answers.push_back(responseTo(get, 0, {9}));
  ASSERT_TRUE(poller.handleRequest(get));
  poller.tick();
  EXPECT_EQ(forwarded.size(), 1u);
  EXPECT_FALSE(poller.following());
  EXPECT_EQ(finished, 1);
}

// The real path: the device's engine behind the queued-message store, DEVICE_LABEL delayed.
TEST(RdmFollowUpPollerDevice, ADelayedLabelSetIsFetchedAndForwarded) {
  OVConfig config;
  StepClock clock;
  RdmDeviceInfoManager devices;
  devices.setLocalUid(kPolledDevice);
  RdmControllerManager engine(devices, clock, config);
  QueuedMessageStore store({{kDeviceLabel, 1500}});
  RdmFollowUpPoller poller(&engine, &clock, [&](std::span<const uint8_t> bytes) {
    RdmFrame request;
    std::copy(bytes.begin(), bytes.end(), request.bytes.begin());
    RdmFrame reply;
    RdmDispatchResult result;
    result.response = &reply;
    if (!store.handleRequest(engine, request, bytes.size(), result, uint64_t(clock.micros),
                             RdmTransport::SIGNET))
      return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(
        std::vector<uint8_t>(reply.message().begin(), reply.message().end()));
  });
  std::vector<bool> busy;
  std::vector<RdmFrame> forwarded;
  poller.setBusyCallback([&](bool b) { busy.push_back(b); });
  poller.setSendCallback([&](std::span<const uint8_t> bytes) {
    RdmFrame frame;
    std::copy(bytes.begin(), bytes.end(), frame.bytes.begin());
    forwarded.push_back(frame);
    return true;
  });

  RdmFrame set;
  const std::vector<uint8_t> label = {'S', 't', 'a', 'g', 'e'};
  const auto written =
      engine.writeRequest(kPolledDevice, set.bytes, 0x30, kDeviceLabel, label, kManager, 0);
  const auto first = poller.handleRequest(written);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[rdm::RDM_OFFSET_PORT_ID], 1);  // ACK_TIMER
  EXPECT_EQ(readRdmUint16(*first, rdm::RDM_OFFSET_PARAMETER_DATA), 15);
  EXPECT_EQ(poller.handleRequest(written), std::nullopt);

  clock.advanceMs(1500);
  poller.tick();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].responseType(), 0);  // ACK
  EXPECT_EQ(forwarded[0].commandClass(), 0x31);
  EXPECT_EQ(forwarded[0].parameterId(), kDeviceLabel);
  EXPECT_EQ(forwarded[0].destinationUid(), kManager);
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  EXPECT_FALSE(poller.following());
}

}  // namespace
