#include <gtest/gtest.h>

#include <sstream>

#include "LlrpMessage.h"
#include "LlrpTestSupport.h"

namespace {

using namespace OV::LLRP;
using llrp_test::hex;

const std::string kRootHeader =
    "0010"                       // preamble size
    "0000"                       // post-amble size
    "4153432d45312e3137000000";  // "ASC-E1.17" and three zero bytes
const std::string kManagerCidHex = "101112131415161718191a1b1c1d1e1f";
const std::string kTargetCidHex = "404142434445464748494a4b4c4d4e4f";
const std::string kBroadcastCidHex = "fbad822cbd0c4d4cbdc87eabebc85aff";

TEST(LlrpMessage, ProbeRequestImageIs84BytesWithLengths68_45_18) {
  std::array<uint8_t, 100> buffer{};
  const auto bytes = writeProbeRequest(
      buffer, {llrp_test::kManagerCid, LLRP_BROADCAST_CID, 0},
      {RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), LLRP_FILTER_CLIENT_CONN_INACTIVE, {}});
  ASSERT_EQ(bytes.size(), 84u);
  EXPECT_EQ(hex(bytes), kRootHeader + "f00044" + "0000000a" + kManagerCidHex + "f0002d" +
                            "00000001" + kBroadcastCidHex + "00000000" + "f00012" + "01" +
                            "000000000000" + "ffffffffffff" + "0001");
}

TEST(LlrpMessage, ProbeRequestWithKnownUidsGrowsSixBytesEach) {
  std::array<uint8_t, 96> buffer{};
  const RdmUid known[] = {RdmUid(0x1234, 1), RdmUid(0x1234, 2)};
  const auto bytes = writeProbeRequest(buffer, {llrp_test::kManagerCid, LLRP_BROADCAST_CID, 3},
                                       {RdmUid(0x1234, 0), RdmUid(0x1234, 9), 0, known});
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_EQ(readPduLength(bytes, OFFSET_ROOT_FLAGS_LENGTH), 80u);
  EXPECT_EQ(readPduLength(bytes, OFFSET_LLRP_FLAGS_LENGTH), 57u);
  EXPECT_EQ(readPduLength(bytes, OFFSET_INNER_FLAGS_LENGTH), 30u);
  EXPECT_EQ(hex(bytes.subspan(84)), "123400000001123400000002");
  EXPECT_TRUE(writeProbeRequest(std::span<uint8_t>(buffer).first(95),
                                {llrp_test::kManagerCid, LLRP_BROADCAST_CID, 3},
                                {RdmUid(), RdmUid(), 0, known})
                  .empty());
}

TEST(LlrpMessage, ProbeReplyImageIs83BytesWithLengths67_44_17) {
  std::array<uint8_t, 83> buffer{};
  const auto bytes =
      writeProbeReply(buffer, {llrp_test::kTargetCid, llrp_test::kManagerCid, 7},
                      {RdmUid(0x1234, 0x01020304), {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x02});
  ASSERT_EQ(bytes.size(), 83u);
  EXPECT_EQ(hex(bytes), kRootHeader + "f00043" + "0000000a" + kTargetCidHex + "f0002c" +
                            "00000002" + kManagerCidHex + "00000007" + "f00011" + "01" +
                            "123401020304" + "021122334455" + "02");
  EXPECT_TRUE(writeProbeReply(std::span<uint8_t>(buffer).first(82), {}, {}).empty());
}

TEST(LlrpMessage, RdmCommandIsDataPlus70Bytes) {
  std::vector<uint8_t> data(26);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xA0 + i);
  std::array<uint8_t, LLRP_MAX_RDM_COMMAND_LENGTH> buffer{};
  const auto bytes =
      writeRdmCommand(buffer, {llrp_test::kManagerCid, llrp_test::kTargetCid, 0x01020304}, data);
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_EQ(hex(bytes.first(70)), kRootHeader + "f00050" + "0000000a" + kManagerCidHex + "f00039" +
                                      "00000003" + kTargetCidHex + "01020304" + "f0001e" + "cc");
  EXPECT_EQ(hex(bytes.subspan(70)), hex(data));

  // n from 1 to 256; nothing for 0 or 257 bytes or a short buffer.
  std::vector<uint8_t> most(256, 0x55);
  EXPECT_EQ(writeRdmCommand(buffer, {}, most).size(), 326u);
  EXPECT_EQ(readPduLength(writeRdmCommand(buffer, {}, most), OFFSET_ROOT_FLAGS_LENGTH), 310u);
  std::vector<uint8_t> tooMany(257, 0x55);
  EXPECT_TRUE(writeRdmCommand(buffer, {}, tooMany).empty());
  EXPECT_TRUE(writeRdmCommand(buffer, {}, {}).empty());
  EXPECT_TRUE(writeRdmCommand(std::span<uint8_t>(buffer).first(95), {}, data).empty());
}

TEST(LlrpMessage, LengthsReadTwentyBitsAndCidsPrintAsLogText) {
  const uint8_t field[] = {0xF1, 0x02, 0x03};
  EXPECT_EQ(readPduLength(field, 0), 0x10203u);
  std::ostringstream text;
  text << CidText{LLRP_BROADCAST_CID};
  EXPECT_EQ(text.str(), "CID{fbad822c-bdc-4d4c-bdc8-7eabebc85aff}");
}

}  // namespace
