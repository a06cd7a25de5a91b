/*
 * Pins down the file-transfer message layer without a responder: the CRC, the status texts, the
 * parameter id range and the exact bytes of the request builders. The expected values are written
 * out as literals where possible, so a change of byte order or field position shows up at once.
 * The longer messages end in a CRC that is recomputed with ftcCrc16, which is why that function is
 * first checked against fixed values of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FtcMessages.h"
#include "RdmParameterId.h"

using namespace E137_4;

TEST(FtcMessagesTest, CrcIsModbusWithTheLowByteFirstOnTheWire) {
  // With no input the result is the CRC's start value.
  EXPECT_EQ(ftcCrc16({}), 0xFFFF);
  const std::string check = "123456789";
  const std::vector<uint8_t> bytes(check.begin(), check.end());
  // The function returns the CRC with its bytes already swapped, so writing the result high byte
  // first puts 37 and then 4B on the wire.
  EXPECT_EQ(ftcCrc16(bytes), 0x374B) << "CRC 0x4B37, wire bytes 37 4B";
  const uint8_t one[] = {0x01};
  EXPECT_EQ(ftcCrc16(one), 0x7E80) << "CRC 0x807E";
}

TEST(FtcMessagesTest, StatusTextsForEveryRowAndUnknownValues) {
  // Besides the defined statuses, the rows probe the gaps (14, 15, 27, 126) and the values after
  // 127, where the text must carry the number itself.
  const std::vector<std::pair<int, const char*>> rows = {
      {0, "FTC request completed"},
      {1, "FTC upload initialized"},
      {2, "FTC download initialized"},
      {3, "FTC operation is still in progress"},
      {4, "FTC transfer complete"},
      {5, "FTC responder is busy with another file transfer"},
      {6, "FTC responder needs to switch to bootloader mode"},
      {7, "FTC session ID mismatch"},
      {8, "FTC file ID is not supported by the device"},
      {9, "FTC file is not compatible with the device"},
      {10, "FTC file is not available on the device"},
      {11, "FTC packet CRC check failed"},
      {12, "FTC file CRC check failed"},
      {13, "FTC file validation failed"},
      {14, "Unknown FTC response status 14"},
      {15, "Unknown FTC response status 15"},
      {16, "FTC blocked by an active E1.37 lock"},
      {17, "FTC blocked by another active lock"},
      {18, "FTC file is write protected"},
      {19, "FTC transfer direction is invalid for this file"},
      {20, "FTC transfer offset was rejected"},
      {21, "FTC file size was rejected"},
      {22, "FTC protocol version is not supported by the device"},
      {23, "FTC file CRC request is not supported by the device"},
      {24, "FTC download requires a valid key"},
      {25, "FTC download file CRC is available"},
      {26, "FTC download command was rejected by the device"},
      {27, "Unknown FTC response status 27"},
      {126, "Unknown FTC response status 126"},
      {127, "FTC responder reported an unresolved error"},
      {128, "Unknown FTC response status 128"},
      {255, "Unknown FTC response status 255"},
  };
  for (const auto& [status, text] : rows) EXPECT_EQ(ftcStatusText(uint8_t(status)), text);
}

TEST(FtcMessagesTest, FtcPidsAreExactlyTheSixValues) {
  // Both neighbours of the range 0x1200 to 0x1205 are tested, so a bound that is off by one fails.
  EXPECT_FALSE(isFtcPid(0x11FF));
  EXPECT_TRUE(isFtcPid(0x1200));
  EXPECT_TRUE(isFtcPid(0x1205));
  EXPECT_FALSE(isFtcPid(0x1206));
  EXPECT_EQ(rdmParameterName(rdm::FTC_TRANSFER_DOWNLOAD), "FTC_TRANSFER_DOWNLOAD");
}

TEST(FtcMessagesTest, RequestBuildersByteByByte) {
  // File id 3 sits in the second byte, followed by the two version bytes 01 00 and the options as
  // a big-endian 16-bit value.
  EXPECT_EQ(buildInitiateQuery(3, FTC_OPTION_DOWNLOAD),
            (std::vector<uint8_t>{0x00, 0x03, 0x01, 0x00, 0x00, 0x02}));
  const uint8_t key[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const auto initiate = buildInitiateRequest(9, 1, 0, 0x01020304, key, 0xBEEF);
  std::vector<uint8_t> expected = {0x09, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02,
                                   0x03, 0x04, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  // The key field is 16 bytes wide, at offsets 10 to 25. Five key bytes are given, so eleven zeros
  // fill the rest before the file CRC at offset 26.
  expected.resize(26, 0);
  expected.push_back(0xBE);
  expected.push_back(0xEF);
  // Covers the 28 bytes before it, the file CRC included, which brings the request to 30 bytes.
  const uint16_t crc = ftcCrc16(expected);
  expected.push_back(uint8_t(crc >> 8));
  expected.push_back(uint8_t(crc));
  EXPECT_EQ(initiate, expected);
  ASSERT_EQ(initiate.size(), 30u);

  std::vector<uint8_t> longKey(20, 0x55);
  const auto clipped = buildInitiateRequest(9, 1, 2, 0, longKey, 0);
  // Offset 25 holds the 16th key byte, and offset 26 is already the high byte of the file CRC,
  // given as 0.
  EXPECT_EQ(clipped[25], 0x55);
  EXPECT_EQ(clipped[26], 0x00) << "bytes past the 16th key byte are not sent";

  const uint8_t data[] = {0xDE, 0xAD};
  // One session byte, four offset bytes with the highest first, the data, then a CRC over the
  // seven bytes before it.
  const auto packet = buildUploadPacket(7, 0x00000100, data);
  ASSERT_EQ(packet.size(), 9u);
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 7),
            (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x01, 0x00, 0xDE, 0xAD}));
  const uint16_t packetCrc = ftcCrc16(std::span(packet).first(7));
  EXPECT_EQ(packet[7], uint8_t(packetCrc >> 8));
  EXPECT_EQ(packet[8], uint8_t(packetCrc));
  EXPECT_EQ(buildCommitRequest(7, 1), (std::vector<uint8_t>{0x07, 0x00, 0x01}));
}
