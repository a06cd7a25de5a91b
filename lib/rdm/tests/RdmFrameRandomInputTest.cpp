#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmHandlerTable.h"
#include "RdmTestSupport.h"
#include "RdmUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"

// Random, truncated and mutated frames through both entries (answers and responder
// requests). Run under the sanitizers this checks that nothing reads past the bytes received
// and that every reply the responder marks ready is a well-formed frame.

namespace {

using namespace rdm;

constexpr uint32_t kFrameSeed = 0x5EED15;
constexpr int kRounds = 20000;

using rdm_test::QuietLog;

std::vector<uint8_t> validFrameBytes(std::mt19937& random) {
  const auto& table = rdmHandlerTable();
  const uint16_t pid =
      random() % 4 == 0 ? uint16_t(random()) : uint16_t(table[random() % table.size()].key);
  static const uint8_t classes[] = {
      DISCOVERY_COMMAND, DISCOVERY_COMMAND_RESPONSE, GET_COMMAND, GET_COMMAND_RESPONSE,
      SET_COMMAND,       SET_COMMAND_RESPONSE,       0x40};
  std::vector<uint8_t> data(random() % 232);
  for (uint8_t& byte : data) byte = uint8_t(random());
  const RdmFrame frame =
      rdm_test::makeFrame(RdmUid(0x7FF0, 1), RdmUid(uint16_t(random() % 4), random() % 400),
                          classes[random() % 7], pid, data, uint8_t(random() % 5));
  return std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.begin() + frame.validLength());
}

std::vector<uint8_t> nextInput(std::mt19937& random) {
  std::vector<uint8_t> bytes;
  switch (random() % 4) {
    case 0:  // noise of any length, also longer than a frame
      bytes.resize(random() % 300);
      for (uint8_t& byte : bytes) byte = uint8_t(random());
      break;
    case 1:  // a valid frame, truncated
      bytes = validFrameBytes(random);
      bytes.resize(random() % (bytes.size() + 1));
      break;
    case 2: {  // a valid frame with a few bytes changed (length and PDL included)
      bytes = validFrameBytes(random);
      for (int i = random() % 4; i >= 0; --i) bytes[random() % bytes.size()] = uint8_t(random());
      break;
    }
    default:  // a valid frame
      bytes = validFrameBytes(random);
  }
  return bytes;
}

void expectWellFormedReply(const RdmDispatchResult& result, const RdmFrame& reply) {
  if (!result.ready) return;
  ASSERT_GE(reply.messageLength(), RDM_HEADER_LENGTH);
  EXPECT_TRUE(reply.isPdlConsistent());
  EXPECT_TRUE(isRdmChecksumValid(reply));
  EXPECT_EQ(reply.commandClass() & 1, 1) << "a reply carries a response class";
}

TEST(RdmFrameRandomInputTest, BothEntriesSurviveRandomTruncatedAndMutatedFrames) {
  QuietLog quiet;
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager(devices, clock, config);
  UnifiedDeviceManager unified;
  RdmUnifiedDeviceBridge bridge(&devices);
  bridge.setUnifiedDeviceManager(&unified);
  size_t heard = 0;
  manager.dispatcher().addResponseListener([&](const RdmResponseDetails& details) {
    ++heard;
    EXPECT_LE(details.result->status, 3u);
  });

  std::mt19937 random(kFrameSeed);
  size_t answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<uint8_t> input = nextInput(random);
    RdmFrame reply;
    RdmDispatchResult result;
    result.response = &reply;
    manager.receiveAnswer(input, result, RdmTransport(random() % 3));
    EXPECT_LE(result.status, 3u);

    RdmFrame response;
    RdmDispatchResult request;
    request.response = &response;
    answered += manager.handleRequest(input, request, RdmTransport::LLRP);
    expectWellFormedReply(request, response);
    if (round % 5000 == 4999) {
      clock.advance(40'000'000);
      manager.removeTimeoutedDevices(clock.nowMicros());
      manager.clearDevices();
    }
  }
  EXPECT_GT(heard, 0u);
  EXPECT_GT(answered, 0u);
  EXPECT_LE(devices.remoteDeviceCount(), 300u);
  unified.forEachDevice([](UnifiedDevice& device) {
    EXPECT_FALSE(device.getDisplayName().empty());
    return true;
  });
}

TEST(RdmFrameRandomInputTest, RandomWholeFramesThroughTheDispatcher) {
  QuietLog quiet;
  RdmDeviceInfoManager devices;
  RdmDispatcher<kRdmHandlerCount> dispatcher(rdmHandlerTable(), devices);
  std::mt19937 random(kFrameSeed + 1);
  for (int round = 0; round < kRounds; ++round) {
    RdmFrame frame;
    for (uint8_t& byte : frame.bytes) byte = uint8_t(random());
    if (round % 2 == 0) {
      // Consistent length and PDL with a right checksum, so the handlers run.
      frame[23] = uint8_t(random() % 232);
      frame[2] = uint8_t(24 + frame[23]);
      frame[16] = uint8_t(random() % 2);
      appendRdmChecksum(frame);
    }
    RdmFrame reply;
    RdmDispatchResult result;
    result.response = &reply;
    dispatcher.handleMembers(frame, result, RdmTransport::ART_RDM);
    EXPECT_LE(result.status, 3u);
    expectWellFormedReply(result, reply);
  }
}

}  // namespace
