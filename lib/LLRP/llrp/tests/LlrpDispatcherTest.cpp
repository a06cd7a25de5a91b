#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "LlrpDispatcher.h"
#include "LlrpTestSupport.h"

namespace {

using namespace OV::LLRP;
using llrp_test::RecordingScheduler;

// Records the size and vector of every message it is handed.
class RecordingHandler : public LlrpHandler {
 public:
  explicit RecordingHandler(uint32_t vector) : LlrpHandler(vector) {}
  void handle(const LlrpLayer& message, const ConnectionInfo&, ILlrpScheduler&) override {
    sizes.push_back(message.size());
  }
  std::vector<size_t> sizes;
};

void writeLength(std::vector<uint8_t>& bytes, size_t offset, size_t length) {
  bytes[offset] = uint8_t(0xF0 | (length >> 16));
  bytes[offset + 1] = uint8_t(length >> 8);
  bytes[offset + 2] = uint8_t(length);
}

// A valid LLRP header of `total` bytes whose root length covers `rootCovers` bytes; the LLRP
// PDU and the message PDU end where the root layer does.
std::vector<uint8_t> datagram(size_t total, size_t rootCovers, uint32_t vector = 2) {
  std::vector<uint8_t> bytes(std::max<size_t>(total, 70));
  std::vector<uint8_t> full(std::max<size_t>(rootCovers, 66) + 20);
  LlrpHeaderFields header{llrp_test::kTargetCid, llrp_test::kManagerCid, 1};
  writeProbeReply(full, header, {});
  std::copy_n(full.begin(), 70, bytes.begin());
  writeLength(bytes, 16, rootCovers - 16);
  writeLength(bytes, OFFSET_LLRP_FLAGS_LENGTH, rootCovers - OFFSET_LLRP_FLAGS_LENGTH);
  writeLength(bytes, OFFSET_INNER_FLAGS_LENGTH, rootCovers - OFFSET_INNER_FLAGS_LENGTH);
  writeRdmUint32(bytes, OFFSET_LLRP_VECTOR, vector);
  bytes.resize(total);
  return bytes;
}

// The datagram with one PDU length rewritten.
std::vector<uint8_t> lyingAt(size_t offset, size_t length) {
  std::vector<uint8_t> bytes = datagram(83, 83);
  writeLength(bytes, offset, length);
  return bytes;
}

struct DropCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* warning;  // null: handed on
  size_t handedSize;
  const char* expected;  // the "expected" field, when one is logged
};

TEST(LlrpDispatcher, DropsAndWarnings) {
  auto withByte = [](std::vector<uint8_t> bytes, size_t offset, uint8_t value) {
    bytes[offset] = value;
    return bytes;
  };
  const std::vector<DropCase> cases = {
      {"65 bytes", datagram(65, 65), "LLRP: dropping too-short packet", 0, nullptr},
      {"0 bytes", {}, "LLRP: dropping too-short packet", 0, nullptr},
      {"66 bytes, valid root but no message PDU", datagram(66, 66),
       "LLRP: dropping packet whose PDU lengths disagree", 0, "66"},
      {"70 bytes, the smallest message", datagram(70, 70), nullptr, 70, nullptr},
      // Garbage with lying lengths: each layer must end where the root layer ends.
      {"LLRP PDU longer than the root", lyingAt(OFFSET_LLRP_FLAGS_LENGTH, 200),
       "LLRP: dropping packet whose PDU lengths disagree", 0, "83"},
      {"LLRP PDU shorter than the root", lyingAt(OFFSET_LLRP_FLAGS_LENGTH, 30),
       "LLRP: dropping packet whose PDU lengths disagree", 0, "83"},
      {"message PDU longer than the root", lyingAt(OFFSET_INNER_FLAGS_LENGTH, 0xFFFFF),
       "LLRP: dropping packet whose PDU lengths disagree", 0, "83"},
      {"message PDU flags 0x7", withByte(datagram(83, 83), OFFSET_INNER_FLAGS_LENGTH, 0x70 | 0),
       "LLRP: dropping packet whose PDU lengths disagree", 0, "83"},
      {"preamble 15", withByte(datagram(83, 83), 1, 15), "LLRP: dropping invalid root layer", 0,
       nullptr},
      {"post-amble 1", withByte(datagram(83, 83), 3, 1), "LLRP: dropping invalid root layer", 0,
       nullptr},
      {"identifier", withByte(datagram(83, 83), 4, 'B'), "LLRP: dropping invalid root layer", 0,
       nullptr},
      {"identifier padding", withByte(datagram(83, 83), 15, 1), "LLRP: dropping invalid root layer",
       0, nullptr},
      {"flags 0x7", withByte(datagram(83, 83), 16, 0x70), "LLRP: dropping invalid root layer", 0,
       nullptr},
      {"root vector 4", withByte(datagram(83, 83), 22, 4), "LLRP: dropping invalid root layer", 0,
       nullptr},
      {"root shorter than the LLRP header", datagram(83, 60), "LLRP: dropping invalid root layer",
       0, nullptr},
      {"root 100, 110 bytes", datagram(110, 116), "LLRP: dropping truncated packet", 0, "116"},
      {"root 100, 120 bytes", datagram(120, 116), nullptr, 116, nullptr},
      {"length bits 16..19", withByte(datagram(83, 83), 16, 0xF1),
       "LLRP: dropping truncated packet", 0, "65619"},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler request(1), reply(2), command(3);
    LlrpDispatcher<3> dispatcher({&command, &request, &reply});
    RecordingScheduler scheduler;
    mx::test::CapturedLogLines log;
    dispatcher.handleBuffer(c.bytes.data(), uint16_t(c.bytes.size()),
                            llrp_test::sourceAt(IPv4::fromOctets(10, 0, 0, 9)), scheduler);
    const auto dropped = llrp_test::recordsWith(log, "");
    if (c.warning == nullptr) {
      EXPECT_TRUE(dropped.empty());
      ASSERT_EQ(reply.sizes.size(), 1u);
      EXPECT_EQ(reply.sizes[0], c.handedSize);
    } else {
      ASSERT_EQ(dropped.size(), 1u);
      const auto& record = dropped[0];
      EXPECT_EQ(record.value("message", ""), c.warning);
      EXPECT_EQ(record.value("event", ""), "protocol.llrp.probe");
      EXPECT_EQ(llrp_test::field(record, "srcIp"), "10.0.0.9");
      EXPECT_EQ(llrp_test::field(record, "len"), std::to_string(c.bytes.size()));
      EXPECT_EQ(llrp_test::field(record, "expected"), c.expected ? c.expected : "<none>");
      EXPECT_TRUE(reply.sizes.empty());
    }
    EXPECT_TRUE(request.sizes.empty());
    EXPECT_TRUE(command.sizes.empty());
  }
}

TEST(LlrpDispatcher, VectorsResolveThroughTheSortedTableOnly) {
  RecordingHandler request(1), reply(2), command(3);
  LlrpDispatcher<3> dispatcher({&command, &request, &reply});
  ASSERT_EQ(dispatcher.table().size(), 3u);
  EXPECT_EQ(dispatcher.table()[0].key, 1u);
  EXPECT_EQ(dispatcher.table()[2].key, 3u);
  EXPECT_EQ(dispatcher.findHandler(1), &request);
  EXPECT_EQ(dispatcher.findHandler(2), &reply);
  EXPECT_EQ(dispatcher.findHandler(3), &command);
  for (uint32_t other : {0u, 4u, 0xFFFFFFFFu}) EXPECT_EQ(dispatcher.findHandler(other), nullptr);

  RecordingScheduler scheduler;
  mx::test::CapturedLogLines log;
  for (uint32_t vector : {1u, 2u, 3u, 4u}) {
    const auto bytes = datagram(90, 90, vector);
    dispatcher.handleBuffer(bytes.data(), uint16_t(bytes.size()), {}, scheduler);
  }
  EXPECT_EQ(request.sizes.size(), 1u);
  EXPECT_EQ(reply.sizes.size(), 1u);
  EXPECT_EQ(command.sizes.size(), 1u);
  EXPECT_TRUE(log.messages().empty()) << "vector 4 is dropped without a log line";

  // A simulated device's two-entry table.
  LlrpDispatcher<2> device({&command, &request});
  EXPECT_EQ(device.findHandler(1), &request);
  EXPECT_EQ(device.findHandler(2), nullptr);
  EXPECT_EQ(device.findHandler(3), &command);
  dispatcher.handleBuffer(nullptr, 100, {}, scheduler);
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP: dropping too-short packet").size(), 1u);
}

// Garbage arrives at any rate: one dispatcher writes one record per kind of drop.
TEST(LlrpDispatcher, FloodsOfGarbageWriteOneRecordPerKind) {
  RecordingHandler request(1), reply(2), command(3);
  LlrpDispatcher<3> dispatcher({&command, &request, &reply});
  RecordingScheduler scheduler;
  mx::test::CapturedLogLines log;
  const auto lying = lyingAt(OFFSET_INNER_FLAGS_LENGTH, 5000);
  const auto truncated = datagram(110, 116);
  for (int i = 0; i < 1000; ++i) {
    dispatcher.handleBuffer(lying.data(), uint16_t(lying.size()), {}, scheduler);
    dispatcher.handleBuffer(truncated.data(), uint16_t(truncated.size()), {}, scheduler);
  }
  EXPECT_TRUE(reply.sizes.empty());
  EXPECT_EQ(llrp_test::recordsWith(log, "").size(), 2u);
}

}  // namespace
