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

// A valid LLRP header of `total` bytes whose root length covers `rootCovers` bytes.
std::vector<uint8_t> datagram(size_t total, size_t rootCovers, uint32_t vector = 2) {
  std::vector<uint8_t> bytes(std::max<size_t>(total, 66));
  std::vector<uint8_t> full(std::max<size_t>(rootCovers, 66) + 20);
  LlrpHeaderFields header{llrp_test::kTargetCid, llrp_test::kManagerCid, 1};
  writeProbeReply(full, header, {});
  std::copy_n(full.begin(), 66, bytes.begin());
  const uint32_t rootLength = uint32_t(rootCovers - 16);
  bytes[16] = uint8_t(0xF0 | (rootLength >> 16));
  bytes[17] = uint8_t(rootLength >> 8);
  bytes[18] = uint8_t(rootLength);
  writeRdmUint32(bytes, OFFSET_LLRP_VECTOR, vector);
  bytes.resize(total);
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
      {"66 bytes, valid root", datagram(66, 66), nullptr, 66, nullptr},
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

}  // namespace
