/*
 * Pins the hash of a poll key to fixed values, then fills one table and checks that a missing
 * index differs from index 0 and that keys, states and positions last through later inserts.
 */
#include <gtest/gtest.h>

#include "PollKeyTable.h"

namespace {

TEST(PollKeyTable, HashIsFnv1aOverPidAndIndexBytesLowByteFirst) {
  // 64-bit FNV-1a of 60 00 and of 01 02 05 00 00 00.
  EXPECT_EQ(PollKeyHash()({0x0060, std::nullopt}), size_t(0x089f4807b547d50dull));
  EXPECT_EQ(PollKeyHash()({0x0201, 5u}), size_t(0x3491bb45e5572e9full));
}

TEST(PollKeyTable, KeysWithAndWithoutIndexAreDistinctAndEveryKeySurvivesGrowth) {
  PollKeyTable table;
  EXPECT_EQ(table.find({0x0201, 0u}), PollKeyTable::npos);
  const size_t plain = table.findOrInsert({0x0201, std::nullopt});
  const size_t zero = table.findOrInsert({0x0201, 0u});
  EXPECT_NE(plain, zero);
  EXPECT_EQ(table.findOrInsert({0x0201, 0u}), zero) << "an existing key keeps its place";
  table.state(zero).nextDue = 7;
  // These 999 keys differ in their index and use other PIDs than the two above, so together they
  // make the 1001 counted next.
  for (uint32_t i = 1; i < 1000; ++i) table.findOrInsert({uint16_t(0x0121 + i % 3), i});
  EXPECT_EQ(table.size(), 1001u);
  EXPECT_EQ(table.find({0x0201, std::nullopt}), plain);
  EXPECT_EQ(table.state(table.find({0x0201, 0u})).nextDue, 7);
  for (uint32_t i = 1; i < 1000; ++i) {
    const size_t at = table.find({uint16_t(0x0121 + i % 3), i});
    ASSERT_NE(at, PollKeyTable::npos) << i;
    EXPECT_EQ(table.entry(at).key.index, i);
  }
  EXPECT_EQ(table.find({0x0121, 1u}), PollKeyTable::npos) << "1 % 3 gives PID 0x0122";
}

}  // namespace
