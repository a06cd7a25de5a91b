#include "SensorModel.h"

#include <string_view>

#include "E120Texts.h"
#include "ExtractionHelpers.h"
#include "RdmSensorTable.h"
#include "StringFunctions.h"

namespace model = org::openapitools::server::model;

namespace UIDeviceFactory {

model::Sensor makeSensor(uint8_t sensorNumber, const SensorDefinition& sensor) {
  const auto scaled = [&](int16_t value) { return scaleSensorValue(sensor.prefix, value); };
  model::Sensor out;
  out.setId(sensorNumber);
  out.setDescription(StringFunctions::sanitizeText(
      std::string_view(sensor.description.data(), sensor.description.size())));
  out.setType(sensor.type);
  out.setTypeLabel(std::string(sensorTypeLabel(sensor.type)));
  out.setUnit(sensor.unit);
  out.setUnitLabel(std::string(sensorUnitLabel(sensor.unit)));
  out.setPrefix(sensor.prefix);
  out.setPrefixLabel(std::string(sensorPrefixLabel(sensor.prefix)));
  out.setDisplayUnit(sensorDisplayUnit(sensor.prefix, sensor.unit));
  const double current = scaled(sensor.presentValue);
  out.setCurrentValue(current);
  out.setRawCurrentValue(sensor.presentValue);
  // E1.20 marks a bound the sensor does not have with the end of the 16-bit range: such a bound
  // is left out rather than shown as a number.
  constexpr int16_t kUndefinedLow = -32768;
  constexpr int16_t kUndefinedHigh = 32767;
  if (sensor.rangeMinimum != kUndefinedLow) out.setRangeMin(scaled(sensor.rangeMinimum));
  if (sensor.rangeMaximum != kUndefinedHigh) out.setRangeMax(scaled(sensor.rangeMaximum));
  const bool hasNormalMin = sensor.normalMinimum != kUndefinedLow;
  const bool hasNormalMax = sensor.normalMaximum != kUndefinedHigh;
  if (hasNormalMin) out.setNormalMin(scaled(sensor.normalMinimum));
  if (hasNormalMax) out.setNormalMax(scaled(sensor.normalMaximum));
  const bool recorded = (sensor.recordedValueSupport & rdm::kSensorRecordedValueSupported) != 0;
  const bool detected = (sensor.recordedValueSupport & rdm::kSensorLowestHighestSupported) != 0;
  if (detected) {
    out.setLowestDetectedValue(scaled(sensor.lowestValue));
    out.setHighestDetectedValue(scaled(sensor.highestValue));
  }
  if (recorded) out.setRecordedValue(scaled(sensor.recordedValue));
  out.setSupportsRecordedValue(recorded);
  out.setSupportsDetectedRange(detected);
  const bool belowNormal = hasNormalMin && current < out.getNormalMin();
  const bool aboveNormal = hasNormalMax && current > out.getNormalMax();
  out.setStatus(belowNormal || aboveNormal ? "warning" : "normal");
  return out;
}

std::vector<std::string> productDetailNames(std::span<const uint16_t> codes) {
  std::vector<std::string> names;
  names.reserve(codes.size());
  for (uint16_t code : codes) names.emplace_back(productDetailName(code));
  return names;
}

std::vector<std::string> languageCodeTexts(std::span<const uint16_t> words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (uint16_t word : words) {
    // The two raw bytes come from the device: cleaned, so that a zero byte or a byte that is
    // not UTF-8 cannot end up in a row whose JSON must dump.
    const char bytes[2] = {static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)};
    texts.push_back(StringFunctions::sanitizeText(std::string_view(bytes, 2)));
  }
  return texts;
}

}  // namespace UIDeviceFactory
