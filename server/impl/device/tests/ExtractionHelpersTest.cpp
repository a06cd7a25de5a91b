// The small rules the parts of an extracted device share.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ExtractionHelpers.h"

namespace {

TEST(ExtractionHelpers, TextRules) {
  struct Row {
    const char* text;
    bool usable;
    bool tolvexManufacturer;
    bool mentionsTolvex;
  };
  const Row rows[] = {
      {"", false, false, false},
      {" \t\r\n \t", false, false, false},
      {" a", true, false, false},
      {"Havrel Lighting Inc.", true, true, false},
      {"HAVREL LIGHTING", true, true, false},
      {"Havrel", true, false, false},
      {"Havrel  Lighting", true, false, false},
      {"tolvex node", true, true, true},
      {"A ToLvEx", true, true, true},
      {"Tolve", true, false, false},
      {"TOLVE X", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(isUsableText(row.text), row.usable);
    EXPECT_EQ(isTolvexManufacturer(row.text), row.tolvexManufacturer);
    EXPECT_EQ(mentionsTolvex(row.text), row.mentionsTolvex);
  }
}

TEST(ExtractionHelpers, OptionalIpv4) {
  struct Row {
    std::string text;
    std::optional<uint32_t> address;
  };
  const Row rows[] = {
      {"", std::nullopt},          {"0.0.0.0", std::nullopt},
      {"10.0.0.7", 0x0A000007},    {"255.255.255.255", 0xFFFFFFFF},
      {"10.0.0", std::nullopt},    {"10.0.0.256", std::nullopt},
      {"10.0.0.7 ", std::nullopt}, {std::string("10.0.0.7\0junk", 13), std::nullopt},
      {"host", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<IPv4> parsed = parseOptionalIpv4(row.text);
    ASSERT_EQ(parsed.has_value(), row.address.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->value(), *row.address);
    }
  }
}

TEST(ExtractionHelpers, PortNumbersOfAMask) {
  EXPECT_EQ(bitmaskToPortNumbers(0x181), (std::vector<int32_t>{1, 8}));
  EXPECT_EQ(bitmaskToPortNumbers(0x05), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(bitmaskToPortNumbers(0), std::vector<int32_t>{});
}

TEST(ExtractionHelpers, SensorValuesScaledByTheirPrefix) {
  struct Row {
    uint8_t prefix;
    int16_t raw;
    double scaled;
  };
  const Row rows[] = {
      {3, -1500, -1.5},         // milli
      {19, 2, 2000.0},          // kilo
      {11, 7, 7.0},             // not a prefix code
      {0, 7, 7.0},              // none
      {1, -5, -0.5},            // deci
      {4, 1, 1e-6},             // micro
      {10, 1, 1e-24},           // yocto
      {17, 3, 30.0},            // deca
      {26, -32768, -32768e24},  // yotta
      {27, 7, 7.0},
      {255, -7, -7.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.prefix) << " " << row.raw);
    EXPECT_DOUBLE_EQ(scaleSensorValue(row.prefix, row.raw), row.scaled);
  }
  EXPECT_EQ(scaleSensorValue(3, -1500), -1.5) << "exactly, not nearly";
}

TEST(ExtractionHelpers, StateNames) {
  EXPECT_EQ(protocolStateName(0), "unknown");
  EXPECT_EQ(protocolStateName(1), "connected");
  EXPECT_EQ(protocolStateName(2), "disconnected");
  EXPECT_EQ(protocolStateName(7), "unknown");
}

TEST(ExtractionHelpers, DmxAddressRange) {
  EXPECT_FALSE(isValidDmxAddress(0));
  EXPECT_TRUE(isValidDmxAddress(1));
  EXPECT_TRUE(isValidDmxAddress(512));
  EXPECT_FALSE(isValidDmxAddress(513));
  EXPECT_FALSE(isValidDmxAddress(0xFFFF));
}

}  // namespace
