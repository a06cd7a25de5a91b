// The E1.20 display texts, the sensor model and the text lists of an RDM responder.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "E120Texts.h"
#include "SensorModel.h"

namespace {

namespace model = org::openapitools::server::model;
using UIDeviceFactory::makeSensor;

SensorDefinition sensorWith(uint8_t type, uint8_t unit, uint8_t prefix, int16_t present = 0) {
  SensorDefinition sensor;
  sensor.type = type;
  sensor.unit = unit;
  sensor.prefix = prefix;
  sensor.presentValue = present;
  return sensor;
}

void setDescription(SensorDefinition& sensor, const std::string& bytes) {
  sensor.description = {};
  std::memcpy(sensor.description.data(), bytes.data(),
              std::min(bytes.size(), sensor.description.size()));
}

TEST(SensorModel, CodeLabels) {
  struct Row {
    uint8_t code;
    const char* type;
    const char* unit;
    const char* prefix;
  };
  const Row rows[] = {
      {0x00, "Temperature", "None", "None"},
      {0x01, "Voltage", "Celsius", "Deci"},
      {0x0A, "Density", "Watt", "Yocto"},
      {0x0B, "Velocity", "Kilogram", "Unknown"},
      {0x11, "Angle", "Meters per second squared", "Deca"},
      {0x1A, "Chrominance Green", "Lux", "Yotta"},
      {0x1B, "Chrominance Blue", "IRE", "Unknown"},
      {0x1C, "Contacts", "Byte", "Unknown"},
      {0x1D, "Memory", "Unknown", "Unknown"},
      {0x20, "Counter", "Unknown", "Unknown"},
      {0x21, "Unknown", "Unknown", "Unknown"},
      {0x7F, "Other", "Unknown", "Unknown"},
      {0x80, "Manufacturer-specific", "Manufacturer-specific", "Unknown"},
      {0xFF, "Manufacturer-specific", "Manufacturer-specific", "Unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.code));
    EXPECT_EQ(sensorTypeLabel(row.code), row.type);
    EXPECT_EQ(sensorUnitLabel(row.code), row.unit);
    EXPECT_EQ(sensorPrefixLabel(row.code), row.prefix);
    const model::Sensor sensor = makeSensor(1, sensorWith(row.code, row.code, row.code));
    EXPECT_EQ(sensor.getType(), row.code);
    EXPECT_EQ(sensor.getTypeLabel(), row.type);
    EXPECT_EQ(sensor.getUnit(), row.code);
    EXPECT_EQ(sensor.getUnitLabel(), row.unit);
    EXPECT_EQ(sensor.getPrefix(), row.code);
    EXPECT_EQ(sensor.getPrefixLabel(), row.prefix);
  }
}

TEST(SensorModel, DisplayUnits) {
  struct Row {
    uint8_t prefix;
    uint8_t unit;
    const char* displayUnit;
  };
  const Row rows[] = {
      {0x13, 0x0B, "kkg"},  // kilo kilogram, no separator
      {0x0B, 0x0C, "m"},    // an unlisted prefix adds nothing
      {0x00, 0x0C, "m"},      {0x03, 0x02, "mV"},   {0x04, 0x05, "uA"},  // micro is the ASCII u
      {0x11, 0x0C, "dam"},    {0x03, 0x00, ""},  // unit None has no symbol, whatever the prefix
      {0x13, 0x1D, ""},                          // unlisted unit
      {0x13, 0x80, ""},                          // manufacturer-specific unit
      {0x1A, 0x0F, "Ykg/m3"}, {0x01, 0x09, "dohm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.prefix) << "/" << int(row.unit));
    EXPECT_EQ(sensorDisplayUnit(row.prefix, row.unit), row.displayUnit);
    EXPECT_EQ(makeSensor(0, sensorWith(0, row.unit, row.prefix)).getDisplayUnit(), row.displayUnit);
  }
}

TEST(SensorModel, ValuesAreScaledAndTheRawReadingKept) {
  SensorDefinition sensor = sensorWith(0x00, 0x01, 0x01, -5);
  sensor.rangeMinimum = -400;
  sensor.rangeMaximum = 1200;
  sensor.normalMinimum = -100;
  sensor.normalMaximum = 800;
  sensor.lowestValue = -20;
  sensor.highestValue = 350;
  sensor.recordedValue = 42;
  sensor.recordedValueSupport = 0x03;
  const model::Sensor out = makeSensor(7, sensor);
  EXPECT_EQ(out.getId(), 7);
  EXPECT_DOUBLE_EQ(out.getCurrentValue(), -0.5);
  EXPECT_EQ(out.getRawCurrentValue(), -5);
  EXPECT_DOUBLE_EQ(out.getRangeMin(), -40.0);
  EXPECT_DOUBLE_EQ(out.getRangeMax(), 120.0);
  EXPECT_DOUBLE_EQ(out.getNormalMin(), -10.0);
  EXPECT_DOUBLE_EQ(out.getNormalMax(), 80.0);
  EXPECT_DOUBLE_EQ(out.getLowestDetectedValue(), -2.0);
  EXPECT_DOUBLE_EQ(out.getHighestDetectedValue(), 35.0);
  EXPECT_DOUBLE_EQ(out.getRecordedValue(), 4.2);
  EXPECT_EQ(out.getDisplayUnit(), "dC");
  EXPECT_EQ(out.getStatus(), "normal");
}

TEST(SensorModel, SupportBitsDecideTheDetectedAndRecordedValues) {
  struct Row {
    uint8_t bits;
    bool recorded;
    bool detected;
  };
  for (const Row row :
       {Row{0, false, false}, Row{1, true, false}, Row{2, false, true}, Row{3, true, true}}) {
    SCOPED_TRACE(int(row.bits));
    SensorDefinition sensor = sensorWith(0, 1, 0, 5);
    sensor.recordedValueSupport = row.bits;
    const model::Sensor out = makeSensor(0, sensor);
    EXPECT_EQ(out.getSupportsRecordedValue(), row.recorded);
    EXPECT_EQ(out.getSupportsDetectedRange(), row.detected);
    EXPECT_EQ(out.recordedValueIsSet(), row.recorded);
    EXPECT_EQ(out.lowestDetectedValueIsSet(), row.detected);
    EXPECT_EQ(out.highestDetectedValueIsSet(), row.detected);
    EXPECT_TRUE(out.rangeMinIsSet() && out.rangeMaxIsSet() && out.normalMinIsSet() &&
                out.normalMaxIsSet());
  }
}

TEST(SensorModel, StatusAtTheNormalRangeBoundaries) {
  struct Row {
    int16_t present;
    const char* status;
  };
  const Row rows[] = {{799, "normal"},  {800, "normal"},   {801, "warning"},
                      {-100, "normal"}, {-101, "warning"}, {32767, "warning"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.present);
    SensorDefinition sensor = sensorWith(0, 1, 3, row.present);  // milli: scaled on both sides
    sensor.normalMinimum = -100;
    sensor.normalMaximum = 800;
    EXPECT_EQ(makeSensor(0, sensor).getStatus(), row.status);
  }
}

// E1.20's "undefined" bounds (-32768 below, +32767 above) are left out of the record, and the
// status is taken against the defined bounds alone; one step inside the ends is a real bound.
TEST(SensorModel, UndefinedBoundsAreLeftOutAndDoNotDecideTheStatus) {
  struct Row {
    int16_t rangeMin, rangeMax, normalMin, normalMax, present;
    bool hasRangeMin, hasRangeMax, hasNormalMin, hasNormalMax;
    const char* status;
  };
  const Row rows[] = {
      {-32768, 32767, -32768, 32767, 250, false, false, false, false, "normal"},
      {-32768, 32767, -32768, 32767, 32767, false, false, false, false, "normal"},
      {-32768, 32767, -32768, 32767, -32768, false, false, false, false, "normal"},
      {-32768, 32767, -32768, 800, 900, false, false, false, true, "warning"},
      {-32768, 32767, -32768, 800, -30000, false, false, false, true, "normal"},
      {-32768, 32767, 100, 32767, 50, false, false, true, false, "warning"},
      {-32768, 32767, 100, 32767, 32000, false, false, true, false, "normal"},
      {-32767, 32766, -32767, 32766, 32767, true, true, true, true, "warning"},
      {-32767, 32766, -32767, 32766, -32768, true, true, true, true, "warning"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.rangeMin << " " << row.rangeMax << " " << row.normalMin
                                      << " " << row.normalMax << " " << row.present);
    SensorDefinition sensor = sensorWith(0, 1, 0, row.present);
    sensor.rangeMinimum = row.rangeMin;
    sensor.rangeMaximum = row.rangeMax;
    sensor.normalMinimum = row.normalMin;
    sensor.normalMaximum = row.normalMax;
    const model::Sensor out = makeSensor(0, sensor);
    EXPECT_EQ(out.rangeMinIsSet(), row.hasRangeMin);
    EXPECT_EQ(out.rangeMaxIsSet(), row.hasRangeMax);
    EXPECT_EQ(out.normalMinIsSet(), row.hasNormalMin);
    EXPECT_EQ(out.normalMaxIsSet(), row.hasNormalMax);
    EXPECT_EQ(out.getStatus(), row.status);
    nlohmann::json j;
    to_json(j, out);
    EXPECT_EQ(j.contains("rangeMin"), row.hasRangeMin);
    EXPECT_EQ(j.contains("normalMax"), row.hasNormalMax);
    if (row.hasRangeMax) {
      EXPECT_EQ(j.at("rangeMax"), double(row.rangeMax)) << j.dump();
    }
  }
}

TEST(SensorModel, DescriptionsAreCleanedText) {
  struct Row {
    std::string bytes;
    const char* description;
  };
  const Row rows[] = {
      {"Fan speed", "Fan speed"},
      {"Fan speed   ", "Fan speed"},
      {std::string("Fan\x01speed"), "Fanspeed"},
      {std::string("Fan\0speed", 9), "Fan"},
      {"Temp \xFF"
       "ambient",
       "Temp \xEF\xBF\xBD"
       "ambient"},
      {"Temp \xC3\xA9", "Temp \xC3\xA9"},
      {std::string(33, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    SensorDefinition sensor;
    setDescription(sensor, row.bytes);
    const model::Sensor out = makeSensor(0, sensor);
    EXPECT_EQ(out.getDescription(), row.description);
    nlohmann::json j;
    to_json(j, out);
    EXPECT_NO_THROW(j.dump());
  }
}

TEST(E120Texts, ProductCategoriesWithTheirFallback) {
  struct Row {
    uint16_t code;
    const char* text;
  };
  const Row rows[] = {
      {0x0000, "Not Declared"},
      {0x0101, "Fixed Fixture"},
      {0x0504, "AC Non-Dim Module"},
      {0x0801, "Data Distribution"},
      {0x71FF, "Other Test Equipment"},
      {0x7FFF, "Other"},
      {0x1234, "Other"},
      {0x0104, "Other"},
      {0xFFFF, "Other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(productCategoryName(row.code), row.text);
  }
}

TEST(E120Texts, ProductDetailsWithTheirFallback) {
  struct Row {
    uint16_t code;
    const char* text;
  };
  const Row rows[] = {
      {0x0000, "Not Declared"},           {0x0103, "Iris/Douser"},
      {0x040B, "12V High Frequency"},     {0x0601, "Ethernet Node"},
      {0x0A02, "Controllable Breaker"},   {0x7FFF, "Other"},
      {0x0700, "Unknown Product Detail"}, {0x000A, "Unknown Product Detail"},
      {0xFFFF, "Unknown Product Detail"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(productDetailName(row.code), row.text);
  }
  // U+2082 SUBSCRIPT TWO, in UTF-8.
  EXPECT_EQ(productDetailName(0x0303), "CO\xE2\x82\x82 Effect");
  EXPECT_EQ(productDetailName(0x0304), "LN\xE2\x82\x82 (Liquid Nitrogen)");
  EXPECT_EQ(productDetailName(0x0303).size(), 12u);
}

TEST(E120Texts, ProductDetailListKeepsOrderAndDuplicates) {
  const std::vector<uint16_t> codes = {0x0004, 0x0700, 0x0004, 0x0303};
  EXPECT_EQ(
      UIDeviceFactory::productDetailNames(codes),
      (std::vector<std::string>{"LED", "Unknown Product Detail", "LED", "CO\xE2\x82\x82 Effect"}));
  EXPECT_TRUE(UIDeviceFactory::productDetailNames({}).empty());
}

TEST(E120Texts, LanguageWordsBecomeCleanTwoLetterTexts) {
  // The RDM engine keeps the first letter of a code in the low byte.
  auto word = [](char first, char second) {
    return uint16_t(uint8_t(first) | uint8_t(second) << 8);
  };
  struct Row {
    uint16_t word;
    const char* text;
  };
  const Row rows[] = {
      {word('e', 'n'), "en"},
      {word('d', 'e'), "de"},
      {word('e', '\0'), "e"},
      {0x0000, ""},
      {word('\xFF', 'n'), "\xEF\xBF\xBDn"},
      {word('e', '\xC3'), "e\xEF\xBF\xBD"},  // half a sequence
      {word('\x01', 'n'), "n"},
      {word('e', ' '), "e"},
  };
  std::vector<uint16_t> words;
  std::vector<std::string> texts;
  for (const Row& row : rows) {
    words.push_back(row.word);
    texts.push_back(row.text);
  }
  const std::vector<std::string> out = UIDeviceFactory::languageCodeTexts(words);
  EXPECT_EQ(out, texts);
  EXPECT_NO_THROW(nlohmann::json(out).dump());
}

}  // namespace
