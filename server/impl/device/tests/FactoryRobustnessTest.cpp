// Random protocol records, Tolvex node records included, through extraction and application.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "FactoryRobustness.h"

namespace {

TEST(FactoryRobustness, RandomRecordsApplyOnceAndForAll) {
  std::mt19937 random(0x37FAC7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 1600);
  size_t withTolvexInfo = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> bytes(length(random));
    for (uint8_t& b : bytes) b = uint8_t(byte(random));
    device_test::ByteSource in(bytes);
    device_test::FactoryRecords records;
    device_test::fillFactoryRecords(in, records);
    EXPECT_EQ(device_test::factoryFault(records.records.device), "") << "round " << round;
    withTolvexInfo += records.records.device.hasProtocol(UnifiedDevice::Protocol::TOLVEX) &&
                      records.tolvex.settings.has_value();
  }
  EXPECT_GT(withTolvexInfo, 100u) << "the loop reaches the Tolvex pages";
}

}  // namespace
