// The simulated line: line time, the disabled and refusing wires, and the three collision
// policies against one scenario.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedDmxWire.h"

namespace {

struct Delivery {
  std::string name;
  std::vector<uint8_t> bytes;
  uint64_t at;
};

class WireTest : public ::testing::Test {
 protected:
  SimulatedDmxWire::Send recorder(std::string name) {
    return [this, name](std::span<const uint8_t> bytes) {
      delivered.push_back({name, {bytes.begin(), bytes.end()}, now});
    };
  }
  static SimulatedDmxWire::Settings enabled() {
    SimulatedDmxWire::Settings settings;
    settings.enabled = true;
    return settings;
  }

  std::vector<Delivery> delivered;
  uint64_t now = 10'000'000;
  const std::vector<uint8_t> reply = std::vector<uint8_t>(26, 0x5A);
};

TEST_F(WireTest, ADefaultLineTakes1508MicrosecondsForA26ByteReply) {
  EXPECT_EQ(SimulatedDmxWire::lineTimeMicros(enabled(), 26), 1508u);
  SimulatedDmxWire::Settings odd = enabled();
  odd.baud = 3;  // 11 bits * 1e6 / 3 rounds up
  odd.breakMicros = odd.markAfterBreakMicros = odd.responderTurnaroundMicros = 0;
  EXPECT_EQ(SimulatedDmxWire::lineTimeMicros(odd, 1), 3'666'667u);
}

TEST_F(WireTest, ADisabledWireSendsAtOnceAndABaudOfZeroRefusesEverything) {
  SimulatedDmxWire off(SimulatedDmxWire::Settings{});
  EXPECT_TRUE(off.schedule("artnet:1", reply, now, recorder("a")));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].bytes, reply);
  EXPECT_EQ(off.queuedCount(), 0u);

  SimulatedDmxWire::Settings settings = enabled();
  settings.baud = 0;
  SimulatedDmxWire stalled(settings);
  EXPECT_FALSE(stalled.schedule("artnet:1", reply, now, recorder("b")));
  stalled.tick(now + 1'000'000'000);
  EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(WireTest, AReplyLeavesAtTheFirstTickAfterItsLineTime) {
  SimulatedDmxWire wire(enabled());
  ASSERT_TRUE(wire.schedule("artnet:1", reply, now, recorder("a")));
  now += 1507;
  wire.tick(now);
  EXPECT_TRUE(delivered.empty());
  now += 1;
  wire.tick(now);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].at, 10'001'508u);
}

TEST_F(WireTest, CollisionPolicies) {
  using Policy = ResponderConfig::WireCollisionPolicy;
  struct Row {
    Policy policy;
    uint32_t queueLimit;
    bool secondAccepted;
    // What reaches the controller, in order, with the time it leaves.
    std::vector<std::pair<std::string, uint64_t>> expected;
    bool firstCorrupt;
  };
  const std::vector<Row> rows = {
      {Policy::DiscardNew, 16, false, {{"first", 10'001'508}}, false},
      {Policy::QueueNew, 16, true, {{"first", 10'001'508}, {"second", 10'003'016}}, false},
      {Policy::QueueNew, 1, false, {{"first", 10'001'508}}, false},
      {Policy::CorruptCurrent, 16, false, {{"first", 10'001'508}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.policy));
    delivered.clear();
    now = 10'000'000;
    SimulatedDmxWire::Settings settings = enabled();
    settings.collisionPolicy = row.policy;
    settings.queueLimit = row.queueLimit;
    SimulatedDmxWire wire(settings);
    ASSERT_TRUE(wire.schedule("artnet:1", reply, now, recorder("first")));
    now += 500;
    EXPECT_EQ(wire.schedule("artnet:1", reply, now, recorder("second")), row.secondAccepted);
    // Another line never collides.
    EXPECT_TRUE(wire.schedule("llrp", reply, now, [](std::span<const uint8_t>) {}));
    for (now = 10'000'000; now <= 10'010'000; now += 1) wire.tick(now);
    ASSERT_EQ(delivered.size(), row.expected.size());
    for (size_t i = 0; i < delivered.size(); ++i) {
      EXPECT_EQ(delivered[i].name, row.expected[i].first);
      EXPECT_EQ(delivered[i].at, row.expected[i].second);
    }
    std::vector<uint8_t> first = reply;
    if (row.firstCorrupt) first.back() = uint8_t(~first.back());
    EXPECT_EQ(delivered[0].bytes, first);
  }
}

TEST_F(WireTest, ADueReplyLeavesWithTheNextScheduleAndASendMayScheduleAgain) {
  SimulatedDmxWire wire(enabled());
  bool rescheduled = false;
  ASSERT_TRUE(wire.schedule("artnet:1", reply, now, [&](std::span<const uint8_t> bytes) {
    delivered.push_back({"first", {bytes.begin(), bytes.end()}, now});
    rescheduled = wire.schedule("artnet:1", bytes, now, recorder("again"));
  }));
  now += 2000;
  EXPECT_TRUE(wire.schedule("artnet:2", reply, now, recorder("other")));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].name, "first");
  EXPECT_TRUE(rescheduled);
  EXPECT_EQ(wire.queuedCount(), 2u);
}

}  // namespace
