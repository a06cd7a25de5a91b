// Queued messages in front of a real RDM engine: the delayed answer and its fetch, the other
// controller, disabled PIDs, the ACK_TIMER units, the per-pair cap and the expiry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OVConfig.h"
#include "QueuedMessageStore.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmParameterId.h"
#include "ResponderTestDevice.h"

namespace {

using namespace rdm;

constexpr RdmUid kDevice{0x7FF0, 0x10000001};
constexpr RdmUid kController = responder_test::kController;
constexpr RdmUid kOtherController{0x4F4C, 0x00000002};

class QueuedMessagesTest : public ::testing::Test {
 protected:
  QueuedMessagesTest() { devices.setLocalUid(kDevice); }

  struct Answer {
    bool ready;
    uint32_t status;
    RdmFrame frame;
  };

  Answer send(QueuedMessageStore& store, uint8_t commandClass, uint16_t pid,
              std::vector<uint8_t> data = {}, RdmUid source = kController,
              uint8_t transaction = 0) {
    const std::vector<uint8_t> bytes =
        responder_test::rdmRequest(kDevice, commandClass, pid, data, source);
    RdmFrame request = responder_test::frameOf(bytes);
    request.bytes[RDM_OFFSET_TRANSACTION_NUMBER] = transaction;
    appendRdmChecksum(request);
    const size_t length = bytes.size() + 1;
    Answer answer{};
    RdmDispatchResult result;
    result.response = &answer.frame;
    answer.ready = store.handleRequest(engine, request, length, result, uint64_t(clock.micros));
    answer.status = result.status;
    EXPECT_EQ(answer.ready, result.ready);
    if (answer.ready) {
      EXPECT_TRUE(isRdmChecksumValid(answer.frame));
    }
    return answer;
  }
  Answer fetch(QueuedMessageStore& store, RdmUid source = kController, uint8_t transaction = 0) {
    return send(store, GET_COMMAND, QueuedMessageStore::kQueuedMessagePid, {0x04}, source,
                transaction);
  }
  // E1.20's answer when nothing is queued: STATUS_MESSAGES without messages.
  static void expectNothingQueued(const Answer& answer) {
    ASSERT_TRUE(answer.ready);
    EXPECT_EQ(answer.frame.responseType(), RESPONSE_TYPE_ACK);
    EXPECT_EQ(answer.frame.commandClass(), GET_COMMAND_RESPONSE);
    EXPECT_EQ(answer.frame.parameterId(), STATUS_MESSAGES);
    EXPECT_EQ(answer.frame.parameterDataLength(), 0);
    EXPECT_EQ(answer.frame.messageLength(), RDM_HEADER_LENGTH);
    EXPECT_EQ(answer.frame[RDM_OFFSET_MESSAGE_COUNT], 0);
  }
  std::string label() {
    return devices.withLock([&] { return devices.getLocalDevice()->deviceLabelText(); });
  }
  static uint16_t dataWord(const RdmFrame& frame) {
    return readRdmUint16(frame.bytes, RDM_OFFSET_PARAMETER_DATA);
  }

  OVConfig config;
  responder_test::ManualClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager engine{devices, clock, config};
  const std::vector<uint8_t> newLabel = {'S', 't', 'a', 'g', 'e'};
};

TEST_F(QueuedMessagesTest, ADelayedSetIsAcknowledgedLaterAndFetchedByItsControllerOnly) {
  QueuedMessageStore store({{DEVICE_LABEL, 1500}});
  const Answer timer = send(store, SET_COMMAND, DEVICE_LABEL, newLabel);
  ASSERT_TRUE(timer.ready);
  EXPECT_EQ(timer.frame.responseType(), RESPONSE_TYPE_ACK_TIMER);
  EXPECT_EQ(dataWord(timer.frame), 15);
  EXPECT_EQ(label(), "Stage");  // the device changed at once

  expectNothingQueued(fetch(store, kOtherController));
  clock.micros += 1'000'000;
  const Answer early = fetch(store);
  EXPECT_EQ(early.frame.responseType(), RESPONSE_TYPE_ACK_TIMER);
  EXPECT_EQ(dataWord(early.frame), 5);  // 500 ms left

  clock.micros += 500'000;
  const Answer withheld = fetch(store, kController, 0x42);
  ASSERT_TRUE(withheld.ready);
  EXPECT_EQ(withheld.frame.transactionNumber(), 0x42) << "the GET's number, not the SET's";
  EXPECT_EQ(withheld.frame.responseType(), RESPONSE_TYPE_ACK);
  EXPECT_EQ(withheld.frame.commandClass(), SET_COMMAND_RESPONSE);
  EXPECT_EQ(withheld.frame.parameterId(), DEVICE_LABEL);
  EXPECT_EQ(withheld.frame[RDM_OFFSET_MESSAGE_COUNT], 0);
  EXPECT_EQ(withheld.frame.destinationUid(), kController);
  const Answer drained = fetch(store, kController, 0x43);
  expectNothingQueued(drained);
  EXPECT_EQ(drained.frame.transactionNumber(), 0x43);
}

TEST_F(QueuedMessagesTest, AnswersTheStoreGivesItself) {
  QueuedMessageStore store({{DEVICE_LABEL, 50}, {DMX_START_ADDRESS, 7'000'000}});
  EXPECT_EQ(dataWord(send(store, SET_COMMAND, DEVICE_LABEL, newLabel).frame), 1);
  EXPECT_EQ(dataWord(send(store, SET_COMMAND, DMX_START_ADDRESS, {0, 9}).frame), 0xFFFF);

  const Answer format = send(store, GET_COMMAND, QueuedMessageStore::kQueuedMessagePid, {4, 4});
  EXPECT_EQ(format.frame.responseType(), RESPONSE_TYPE_NACK_REASON);
  EXPECT_EQ(dataWord(format.frame), NR_FORMAT_ERROR);
  const Answer set = send(store, SET_COMMAND, QueuedMessageStore::kQueuedMessagePid, {4});
  EXPECT_EQ(set.frame.responseType(), RESPONSE_TYPE_NACK_REASON);
  EXPECT_EQ(set.frame.commandClass(), SET_COMMAND_RESPONSE);
  EXPECT_EQ(dataWord(set.frame), NR_UNSUPPORTED_COMMAND_CLASS);

  devices.setBlockedPids({DEVICE_LABEL});
  const Answer blocked = send(store, SET_COMMAND, DEVICE_LABEL, newLabel);
  EXPECT_EQ(blocked.frame.responseType(), RESPONSE_TYPE_NACK_REASON);
  EXPECT_EQ(dataWord(blocked.frame), NR_UNKNOWN_PID);

  // A PID without a delay, and a NACK from the engine, go back at once.
  const Answer direct = send(store, GET_COMMAND, DEVICE_INFO);
  EXPECT_EQ(direct.frame.responseType(), RESPONSE_TYPE_ACK);
  EXPECT_EQ(direct.frame.parameterId(), DEVICE_INFO);
  QueuedMessageStore refusing({{DEVICE_INFO, 100}});
  const Answer refused = send(refusing, SET_COMMAND, DEVICE_INFO);
  EXPECT_EQ(refused.frame.responseType(), RESPONSE_TYPE_NACK_REASON);
  EXPECT_EQ(refusing.pendingCount(), 0u);
}

TEST_F(QueuedMessagesTest, TwoWithheldAnswersComeBackOldestFirstWithTheCountOfTheRest) {
  QueuedMessageStore store({{DEVICE_LABEL, 100}, {DMX_START_ADDRESS, 200}});
  send(store, SET_COMMAND, DEVICE_LABEL, newLabel);
  send(store, SET_COMMAND, DMX_START_ADDRESS, {0, 9});
  clock.micros += 300'000;
  const Answer first = fetch(store);
  EXPECT_EQ(first.frame.parameterId(), DEVICE_LABEL);
  EXPECT_EQ(first.frame[RDM_OFFSET_MESSAGE_COUNT], 1);
  const Answer second = fetch(store);
  EXPECT_EQ(second.frame.parameterId(), DMX_START_ADDRESS);
  EXPECT_EQ(second.frame[RDM_OFFSET_MESSAGE_COUNT], 0);
}

TEST_F(QueuedMessagesTest, APairKeepsItsNewest32AndUnfetchedMessagesExpire) {
  QueuedMessageStore store({{DMX_START_ADDRESS, 10}});
  for (uint16_t address = 1; address <= 40; ++address) {
    send(store, SET_COMMAND, DMX_START_ADDRESS, {uint8_t(address >> 8), uint8_t(address)});
  }
  send(store, SET_COMMAND, DMX_START_ADDRESS, {0, 7}, kOtherController);
  EXPECT_EQ(store.pendingCount(), 33u);
  clock.micros += 20'000;
  // 32 kept: fetching one leaves 31.
  const Answer oldest = fetch(store);
  EXPECT_EQ(oldest.frame.parameterId(), DMX_START_ADDRESS);
  EXPECT_EQ(oldest.frame[RDM_OFFSET_MESSAGE_COUNT], 31);

  clock.micros += int64_t(QueuedMessageStore::kExpiryMicros) + 1;
  expectNothingQueued(fetch(store));
  EXPECT_EQ(store.pendingCount(), 0u);
}

}  // namespace
