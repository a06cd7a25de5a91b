// Records filled with random bytes: every part of them reads without a fault, writes nothing to
// the log, and gives texts that dump as JSON (the store's snapshot and the detail view dump
// them).

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "CapturedLogLines.h"
#include "DeviceRecordsFromBytes.h"

namespace {

TEST(ExtractionRobustness, RandomRecordsGivePartsThatDumpAsJson) {
  mx::test::CapturedLogLines log;
  std::mt19937 random(0x36D1CE);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 1200);
  size_t withSensors = 0;
  size_t withInterfaces = 0;
  std::vector<std::string> extractionLog;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes(length(random));
    for (uint8_t& b : bytes) b = uint8_t(byte(random));
    device_test::ByteSource in(bytes);
    device_test::DeviceRecords records;
    device_test::fillDeviceRecords(in, records);
    log.take();  // attaching records is logged; reading them must not be
    const nlohmann::json parts = device_test::extractedPartsJson(records.device);
    for (std::string& line : log.take()) extractionLog.push_back(std::move(line));
    EXPECT_NO_THROW(parts.dump()) << "round " << round;
    withSensors += parts["rdm"].contains("sensors");
    withInterfaces += parts["rdm"].contains("networkInterfaces");
  }
  EXPECT_GT(withSensors, 100u) << "the loop reaches the sensor model";
  EXPECT_GT(withInterfaces, 100u) << "the loop reaches the interfaces";
  EXPECT_TRUE(extractionLog.empty()) << "extraction runs under the tick lock and logs nothing: "
                                     << testing::PrintToString(extractionLog);
}

}  // namespace
