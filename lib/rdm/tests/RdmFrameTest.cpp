#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <vector>

#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmFrame.h"
#include "RdmTestSupport.h"

namespace {

using namespace rdm;
using rdm_test::makeFrame;
using rdm_test::makeRequest;

class RdmWritersTest : public ::testing::Test {
 protected:
  RdmWritersTest() { devices.setLocalUid(RdmUid(0x7FF0, 0x00000005)); }
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager{devices, clock, config};
  std::array<uint8_t, 257> buffer{};
};

TEST_F(RdmWritersTest, RequestWithoutDataIsTwentySixBytes) {
  const auto written =
      manager.writeRequest(RdmUid(0x4D43, 0x01020304), buffer, GET_COMMAND, DEVICE_LABEL, {});
  const std::vector<uint8_t> expected = {
      0xCC, 0x01, 0x18,                    // start, sub-start, length 24
      0x4D, 0x43, 0x01, 0x02, 0x03, 0x04,  // destination
      0x7F, 0xF0, 0x00, 0x00, 0x00, 0x05,  // source: the local record
      0x00, 0x01, 0x00, 0x00, 0x00,        // transaction, port, count, sub-device
      0x20, 0x00, 0x82, 0x00,              // GET DEVICE_LABEL, PDL 0
      0x03, 0x96};                         // checksum
  ASSERT_EQ(std::vector<uint8_t>(written.begin(), written.end()), expected);
  uint16_t sum = 0;
  for (size_t i = 0; i < 24; ++i) sum = uint16_t(sum + expected[i]);
  EXPECT_EQ(sum, 0x0396);
}

TEST_F(RdmWritersTest, LongestRequestFillsTheFrameAndOneByteMoreIsRefused) {
  std::vector<uint8_t> data(231, 0xAB);
  auto written = manager.writeRequest(rdm_test::kDevice, buffer, SET_COMMAND, DEVICE_LABEL, data,
                                      RdmUid(1, 2), 0x0102);
  ASSERT_EQ(written.size(), 257u);
  EXPECT_EQ(buffer[2], 255);
  EXPECT_EQ(buffer[23], 231);
  EXPECT_EQ(readRdmUint16(buffer, 18), 0x0102);
  EXPECT_EQ(readRdmUid(buffer, 9), RdmUid(1, 2));
  RdmFrame frame;
  frame.bytes = buffer;
  EXPECT_TRUE(isRdmChecksumValid(frame));
  EXPECT_EQ(manager.transactionNumber(), 1);

  data.push_back(0);
  EXPECT_TRUE(
      manager.writeRequest(rdm_test::kDevice, buffer, SET_COMMAND, DEVICE_LABEL, data).empty());
  EXPECT_EQ(manager.transactionNumber(), 1) << "a refused request uses no transaction number";
}

TEST_F(RdmWritersTest, WritersRefuseWhenSwitchedOffDisabledOrShortOfBuffer) {
  const std::array<uint8_t, 4> data{1, 2, 3, 4};
  std::array<uint8_t, 29> small{};
  EXPECT_TRUE(
      manager.writeRequest(rdm_test::kDevice, small, GET_COMMAND, DEVICE_HOURS, data).empty());
  std::array<uint8_t, 30> exact{};
  EXPECT_EQ(manager.writeRequest(rdm_test::kDevice, exact, GET_COMMAND, DEVICE_HOURS, data).size(),
            30u);
  std::array<uint8_t, 26> queuedSmall{};
  EXPECT_TRUE(manager.writeQueuedMessageRequest(rdm_test::kDevice, queuedSmall, 4).empty());

  manager.setMode(ProtocolMode::Disabled);
  EXPECT_TRUE(
      manager.writeRequest(rdm_test::kDevice, buffer, GET_COMMAND, DEVICE_HOURS, {}).empty());
  EXPECT_TRUE(manager.writeQueuedMessageRequest(rdm_test::kDevice, buffer, 4).empty());
  manager.setMode(ProtocolMode::Passive);
  EXPECT_FALSE(
      manager.writeRequest(rdm_test::kDevice, buffer, GET_COMMAND, DEVICE_HOURS, {}).empty());

  OVConfig off;
  rdm_test::loadConfig(off, R"({"protocols":{"rdm":{"queries_enabled":false}}})");
  RdmDeviceInfoManager otherTable;
  RdmControllerManager switchedOff(otherTable, clock, off);
  EXPECT_TRUE(
      switchedOff.writeRequest(rdm_test::kDevice, buffer, GET_COMMAND, DEVICE_HOURS, {}).empty());
  EXPECT_TRUE(switchedOff.writeQueuedMessageRequest(rdm_test::kDevice, buffer, 4).empty());
  EXPECT_EQ(switchedOff.transactionNumber(), 0);
}

TEST_F(RdmWritersTest, QueuedMessageRequestAndTransactionWrap) {
  for (int i = 0; i < 255; ++i) {
    ASSERT_FALSE(
        manager.writeRequest(rdm_test::kDevice, buffer, GET_COMMAND, DEVICE_HOURS, {}).empty());
  }
  EXPECT_EQ(manager.transactionNumber(), 255);
  const auto written = manager.writeQueuedMessageRequest(rdm_test::kDevice, buffer, 0x04);
  ASSERT_EQ(written.size(), 27u);
  EXPECT_EQ(buffer[2], 25);
  EXPECT_EQ(buffer[15], 255);
  EXPECT_EQ(buffer[20], GET_COMMAND);
  EXPECT_EQ(readRdmUint16(buffer, 21), QUEUED_MESSAGE);
  EXPECT_EQ(buffer[23], 1);
  EXPECT_EQ(buffer[24], 0x04);
  EXPECT_EQ(manager.transactionNumber(), 0) << "wraps from 255 to 0";
  manager.writeRequest(rdm_test::kDevice, buffer, GET_COMMAND, DEVICE_HOURS, {});
  EXPECT_EQ(buffer[15], 0);
}

TEST(RdmFrameTest, ChecksumCoversTheMessageAndCatchesSwappedBytes) {
  RdmFrame frame = makeRequest(DEVICE_LABEL, {});
  EXPECT_TRUE(isRdmChecksumValid(frame));
  ASSERT_NE(frame[24], frame[25]);
  std::swap(frame[24], frame[25]);
  EXPECT_FALSE(isRdmChecksumValid(frame));

  // The sum wraps at 16 bits: 255 bytes of 0xFF.
  RdmFrame full;
  full.bytes.fill(0xFF);
  full[2] = 255;
  EXPECT_EQ(appendRdmChecksum(full), 255);
  EXPECT_EQ(readRdmUint16(full.bytes, 255), uint16_t((254 * 0xFF + 255) & 0xFFFF));
  EXPECT_TRUE(isRdmChecksumValid(full));
}

TEST(RdmFrameTest, ReplyHeadersExchangeUidsAndKeepTheRequestFields) {
  RdmFrame request = makeFrame(RdmUid(0x7FF0, 1), RdmUid(0x1234, 0x56789ABC), SET_COMMAND,
                               DMX_START_ADDRESS, {0x00, 0x10}, RDM_PORT_ID, 0x99);
  request[17] = 3;  // message count
  writeRdmUint16(request.bytes, 18, 0x0007);

  struct Case {
    const char* name;
    void (*make)(RdmFrame&, const RdmFrame&);
    uint8_t responseType;
    uint8_t length;
    uint8_t pdl;
  };
  const Case cases[] = {
      {"header", makeRdmResponseHeader, RESPONSE_TYPE_ACK, 26, 2},
      {"ack to SET", makeRdmAckResponse, RESPONSE_TYPE_ACK, 24, 0},
      {"nack", [](RdmFrame& r, const RdmFrame& q) { makeRdmNackResponse(r, q, 5); },
       RESPONSE_TYPE_NACK_REASON, 26, 2},
  };
  for (const Case& c : cases) {
    RdmFrame reply;
    c.make(reply, request);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply.destinationUid(), RdmUid(0x1234, 0x56789ABC));
    EXPECT_EQ(reply.sourceUid(), RdmUid(0x7FF0, 1));
    EXPECT_EQ(reply.commandClass(), SET_COMMAND_RESPONSE);
    EXPECT_EQ(reply.responseType(), c.responseType);
    EXPECT_EQ(reply.transactionNumber(), 0x99);
    EXPECT_EQ(reply[17], 3);
    EXPECT_EQ(reply.subDevice(), 7);
    EXPECT_EQ(reply.parameterId(), DMX_START_ADDRESS);
    EXPECT_EQ(reply.messageLength(), c.length);
    EXPECT_EQ(reply.parameterDataLength(), c.pdl);
  }

  RdmFrame nack;
  makeRdmNackResponse(nack, request, NR_UNSUPPORTED_COMMAND_CLASS);
  EXPECT_EQ(nack[24], 0x00);
  EXPECT_EQ(nack[25], 0x05);
  appendRdmChecksum(nack);
  EXPECT_TRUE(isRdmChecksumValid(nack));

  // An ACK to a GET keeps the copied length for the handler to fill.
  RdmFrame get = makeRequest(DEVICE_LABEL, {});
  RdmFrame ack;
  makeRdmAckResponse(ack, get);
  EXPECT_EQ(ack.commandClass(), GET_COMMAND_RESPONSE);
  EXPECT_EQ(ack.messageLength(), 24);
}

TEST(RdmFrameTest, UidLogFormIsLowerCaseHexWithoutLeadingZerosAndLeavesTheStreamDecimal) {
  std::ostringstream out;
  streamRdmUid(out, RdmUid(1, 0xABCDEF)) << " " << 10;
  EXPECT_EQ(out.str(), "1:abcdef 10");
  std::ostringstream other;
  other << rdmUidText(RdmUid(0x1234, 1));
  EXPECT_EQ(other.str(), "1234:1");
}

TEST(RdmFrameTest, PdlConsistencyAndDataNeverPastTheBuffer) {
  RdmFrame frame = makeRequest(DEVICE_LABEL, {1, 2, 3});
  EXPECT_TRUE(frame.isPdlConsistent());
  frame[23] = 4;
  EXPECT_FALSE(frame.isPdlConsistent());
  frame[23] = 255;
  frame[2] = 255;
  EXPECT_EQ(frame.parameterData().size(), 233u);  // 24 + 233 = 257
  frame[2] = 20;
  frame[23] = 0;
  EXPECT_FALSE(frame.isPdlConsistent());
}

TEST(RdmFrameTest, TransportNames) {
  EXPECT_STREQ(rdmTransportName(RdmTransport::ART_RDM), "ART_RDM");
  EXPECT_STREQ(rdmTransportName(RdmTransport::SIGNET), "SIGNET");
  EXPECT_STREQ(rdmTransportName(RdmTransport(7)), "UNKNOWN");
  EXPECT_STREQ(rdmTransportMetadata(RdmTransport::LLRP), "llrp");
  EXPECT_STREQ(rdmTransportMetadata(RdmTransport::ART_RDM), "art-rdm");
}

}  // namespace
