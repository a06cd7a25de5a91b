/*
 * Exercises a multimap that iterates in key order, in two forms: one whose capacity parameter is
 * only declared and one that refuses inserts beyond it. Entries with equal keys stay in insertion
 * order, and both the single-value lookup and the pair removal pick the earliest match. `valuesOf`
 * copies one key's range into a vector, so that order can be compared directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StaticMultimap.h"

namespace {

using Table = StaticMultimap<int, std::string, 3>;

std::vector<std::string> valuesOf(const Table& table, int key) {
  std::vector<std::string> values;
  auto [first, last] = table.equal_range(key);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

TEST(StaticMultimap, EqualKeysKeepInsertionOrderAndFindValueGivesTheFirst) {
  Table table;
  ASSERT_TRUE(table.add(2, "b1"));
  ASSERT_TRUE(table.add(1, "a"));
  ASSERT_TRUE(table.add(2, "b2"));
  ASSERT_TRUE(table.add(2, "b3"));

  EXPECT_EQ(valuesOf(table, 2), (std::vector<std::string>{"b1", "b2", "b3"}));
  ASSERT_NE(table.findValue(2), nullptr);
  EXPECT_EQ(*table.findValue(2), "b1");
  // Key 1 went in second but sorts before key 2, so iteration starts with its value.
  EXPECT_EQ(table.begin()->second, "a");
  EXPECT_EQ(table.findValue(7), nullptr);
  EXPECT_TRUE(table.containsKey(1));
  EXPECT_FALSE(table.containsKey(7));
}

TEST(StaticMultimap, RemovePairTakesOnlyTheFirstMatchAndRemoveKeyCounts) {
  Table table;
  table.add(5, "x");
  table.add(5, "y");
  table.add(5, "x");

  EXPECT_TRUE(table.removePair(5, "x"));
  // From x, y, x the first x goes and y, x remains; taking the last x would leave x, y.
  EXPECT_EQ(valuesOf(table, 5), (std::vector<std::string>{"y", "x"}));
  EXPECT_FALSE(table.removePair(5, "z"));
  EXPECT_FALSE(table.removePair(6, "x"));

  EXPECT_EQ(table.removeKey(5), 2u);
  EXPECT_EQ(table.removeKey(5), 0u);
  EXPECT_TRUE(table.empty());
}

TEST(StaticMultimap, DeclaredCapacityNeverRefuses) {
  Table table;
  // `Table` declares 3 entries, yet all ten distinct keys must go in.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(table.add(i, "v")) << i;
  EXPECT_EQ(table.size(), 10u);
  EXPECT_FALSE(table.isFull());
}

TEST(StaticMultimap, EnforcedCapacityRefusesTheInsertBeyondIt) {
  // An Art-Net node's ninth bind index does not fit.
  BoundedStaticMultimap<uint8_t, int, 8> bindIndexes;
  for (uint8_t i = 1; i <= 8; ++i) ASSERT_TRUE(bindIndexes.add(i, i));
  EXPECT_TRUE(bindIndexes.isFull());
  EXPECT_FALSE(bindIndexes.add(uint8_t(9), 9));
  EXPECT_EQ(bindIndexes.size(), 8u);
  EXPECT_FALSE(bindIndexes.containsKey(9));

  // Dropping one key brings the size to 7, so the 9 refused above now fits and fills the map
  // again.
  bindIndexes.removeKey(3);
  EXPECT_TRUE(bindIndexes.add(uint8_t(9), 9));

  // A copy keeps the rule and the entries.
  BoundedStaticMultimap<uint8_t, int, 8> copy = bindIndexes;
  EXPECT_EQ(copy.size(), 8u);
  EXPECT_FALSE(copy.add(uint8_t(10), 10));
}

}  // namespace
