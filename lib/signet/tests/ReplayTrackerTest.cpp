/*
 * Feeds hand-built security headers to the replay tracker and checks the verdict for each. The
 * tracker keeps two tables: a sender entry per device and endpoint, which holds the sequence, and
 * a session per device, which its endpoints share. Time is a fixture variable, so a test ages
 * entries by moving it between checks. Calls within a test build on each other, since an accepted
 * header changes what the next one may carry.
 */
#include <gtest/gtest.h>

#include "ReplayTracker.h"

namespace signet {
namespace {

// The test clock counts nanoseconds, so adding 1 to it is the smallest step in age.
constexpr int64_t kSecond = 1000LL * 1000 * 1000;
constexpr int64_t kHour = 3600 * kSecond;

// The sender id is a six-byte device id followed by the endpoint, high byte first. The device is
// eight bits wide here, so byte 4 stays 0.
SecurityHeader headerFrom(uint8_t device, uint16_t endpoint, uint32_t session, uint32_t sequence) {
  SecurityHeader header;
  header.senderId = {0x10,
                     0x20,
                     0x30,
                     0x40,
                     uint8_t(device >> 8),
                     device,
                     uint8_t(endpoint >> 8),
                     uint8_t(endpoint)};
  header.sessionId = session;
  header.sequenceNumber = sequence;
  header.hmacLength = kHmacSize;
  return header;
}

// Rewrites bytes 4 and 5 so that devices above 255 get ids of their own: 999 becomes 0x03, 0xE7.
SecurityHeader headerFrom16(uint16_t device, uint16_t endpoint, uint32_t session,
                            uint32_t sequence) {
  SecurityHeader header = headerFrom(0, endpoint, session, sequence);
  header.senderId[4] = uint8_t(device >> 8);
  header.senderId[5] = uint8_t(device);
  return header;
}

class ReplayTrackerTest : public ::testing::Test {
 protected:
  int64_t now_ = 5 * kSecond;
  // The lambda reads now_ at the time of the call, so a test moves the clock by assigning to it.
  ReplayTracker tracker_{[this] { return now_; }};
};

TEST_F(ReplayTrackerTest, SequenceMustRiseWithinASession) {
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 0, 0)), ReplayVerdict::Accepted);
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 0, 0)), ReplayVerdict::Replayed);
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 0, 1)), ReplayVerdict::Accepted);
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 0, 1)), ReplayVerdict::Replayed);
  // A gap is fine, but 4 is then refused although it was not seen before: the rule is a rising
  // number, not a list of used ones.
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 0, 5)), ReplayVerdict::Accepted);
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 0, 4)), ReplayVerdict::Replayed);
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 0, 6)), ReplayVerdict::Accepted);
  ASSERT_EQ(tracker_.senders().size(), 1u);
  EXPECT_EQ(tracker_.senders()[0].lastAcceptedAt, now_);
}

TEST_F(ReplayTrackerTest, SessionsArePerDevice) {
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 5, 100)), ReplayVerdict::Accepted);
  // Another endpoint of the same device: its own sequence, the device's session.
  EXPECT_EQ(tracker_.check(headerFrom(1, 2, 5, 1)), ReplayVerdict::Accepted);
  // A high sequence does not make up for an older session; the session is judged first.
  EXPECT_EQ(tracker_.check(headerFrom(1, 2, 4, 1000)), ReplayVerdict::StaleSession);
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 4, 1000)), ReplayVerdict::StaleSession);
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 6, 0)), ReplayVerdict::Accepted);
  // Endpoint 2 still holds session 5; session 6 starts its sequence afresh.
  EXPECT_EQ(tracker_.check(headerFrom(1, 2, 6, 0)), ReplayVerdict::Accepted);
  // Sequence 2 would have followed endpoint 2's last one in session 5, but the device has moved on
  // to 6.
  EXPECT_EQ(tracker_.check(headerFrom(1, 2, 5, 2)), ReplayVerdict::StaleSession);
  // Other devices are unaffected.
  EXPECT_EQ(tracker_.check(headerFrom(2, 0, 1, 1)), ReplayVerdict::Accepted);
  EXPECT_EQ(tracker_.sessions().size(), 2u);
  EXPECT_EQ(tracker_.senders().size(), 3u);
}

TEST_F(ReplayTrackerTest, FullTableRefusesUntilTheOldestIsAnHourOld) {
  for (uint16_t device = 0; device < ReplayTracker::kMaxSenders; ++device) {
    now_ = 5 * kSecond + device;  // device 0 is the oldest
    ASSERT_EQ(tracker_.check(headerFrom16(device, 0, 1, 1)), ReplayVerdict::Accepted);
  }
  // Device 0 is one nanosecond short of an hour old, so nothing may be evicted yet.
  now_ = 5 * kSecond + kHour - 1;
  EXPECT_EQ(tracker_.check(headerFrom16(999, 0, 1, 1)), ReplayVerdict::TableFull);
  EXPECT_EQ(tracker_.senders().size(), 256u);
  EXPECT_EQ(tracker_.sessions().size(), 256u);
  // Known senders still pass while the table is full.
  EXPECT_EQ(tracker_.check(headerFrom16(0, 0, 1, 2)), ReplayVerdict::Accepted);
  // That refreshed device 0: device 1 is now the oldest.
  now_ = 5 * kSecond + 1 + kHour;
  // Device 1 was accepted at 5 s + 1 ns and is now exactly an hour old, which is enough.
  EXPECT_EQ(tracker_.check(headerFrom16(999, 0, 1, 1)), ReplayVerdict::Accepted);
  EXPECT_EQ(tracker_.senders().size(), 256u);
  for (const auto& entry : tracker_.senders()) EXPECT_NE(entry.tuid[5], 1) << "device 1 evicted";
  EXPECT_EQ(tracker_.sessions().size(), 256u);
}

TEST_F(ReplayTrackerTest, EvictingADevicesLastSenderForgetsItsSession) {
  ASSERT_EQ(tracker_.check(headerFrom16(0, 0, 9, 1)), ReplayVerdict::Accepted);
  // The one-second gap makes device 0 the single oldest entry, so it is the one evicted.
  now_ += kSecond;
  for (uint16_t device = 1; device < ReplayTracker::kMaxSenders; ++device)
    ASSERT_EQ(tracker_.check(headerFrom16(device, 0, 1, 1)), ReplayVerdict::Accepted);
  now_ += kHour;
  ASSERT_EQ(tracker_.check(headerFrom16(500, 0, 1, 1)), ReplayVerdict::Accepted);
  // Device 0's high-water mark (session 9) went with its only sender entry.
  now_ += kHour;
  EXPECT_EQ(tracker_.check(headerFrom16(0, 0, 3, 1)), ReplayVerdict::Accepted);
}

TEST_F(ReplayTrackerTest, EvictionKeepsTheSessionOfADeviceWithOtherSenders) {
  // Device 0 has two endpoints; endpoint 0 is the oldest entry of all.
  ASSERT_EQ(tracker_.check(headerFrom16(0, 0, 9, 1)), ReplayVerdict::Accepted);
  now_ += kSecond;
  ASSERT_EQ(tracker_.check(headerFrom16(0, 1, 9, 1)), ReplayVerdict::Accepted);
  // Two entries for device 0 and one each for devices 1 to 254 fill all 256 places.
  for (uint16_t device = 1; device < ReplayTracker::kMaxSenders - 1; ++device)
    ASSERT_EQ(tracker_.check(headerFrom16(device, 0, 1, 1)), ReplayVerdict::Accepted);
  ASSERT_EQ(tracker_.senders().size(), 256u);
  now_ += kHour;
  ASSERT_EQ(tracker_.check(headerFrom16(500, 0, 1, 1)), ReplayVerdict::Accepted);
  EXPECT_EQ(tracker_.check(headerFrom16(0, 0, 8, 1)), ReplayVerdict::StaleSession);
}

TEST_F(ReplayTrackerTest, EqualTimesEvictTheEarliestEntry) {
  for (uint16_t device = 0; device < ReplayTracker::kMaxSenders; ++device)
    ASSERT_EQ(tracker_.check(headerFrom16(device, 0, 1, 1)), ReplayVerdict::Accepted);
  now_ += kHour;
  ASSERT_EQ(tracker_.check(headerFrom16(500, 0, 1, 1)), ReplayVerdict::Accepted);
  // Device 0 went, the others kept their order and the newcomer was appended. A newcomer written
  // into the freed place would show 244 (500 & 0xFF) at the front.
  EXPECT_EQ(tracker_.senders().front().tuid[5], 1);
  EXPECT_EQ(tracker_.senders().back().senderId[5], uint8_t(500 & 0xFF));
}

TEST_F(ReplayTrackerTest, ClearForgetsEverySender) {
  ASSERT_EQ(tracker_.check(headerFrom(1, 0, 7, 7)), ReplayVerdict::Accepted);
  tracker_.clear();
  EXPECT_TRUE(tracker_.senders().empty());
  EXPECT_TRUE(tracker_.sessions().empty());
  // Session 1 is below the 7 accepted earlier, so it passes only if the session was forgotten too.
  EXPECT_EQ(tracker_.check(headerFrom(1, 0, 1, 1)), ReplayVerdict::Accepted);
  ReplayWindow window([] { return int64_t(0); });
  EXPECT_EQ(window.check(headerFrom(3, 0, 1, 1), 0), ReplayVerdict::Accepted);
}

}  // namespace
}  // namespace signet
